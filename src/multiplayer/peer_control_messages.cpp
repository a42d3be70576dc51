/*
 * Builds and parses the room's control traffic. Every control frame goes through encode_data_frame
 * as one reliable fragment on channel 0 with sequence and message id 0, carrying the frame kind
 * and the session nonce, and any data sits in the payload as big-endian fields written and read
 * with the shared helpers. Each reader checks the exact payload length before reading and writes
 * its output only when that check passes. The keep-alive is the exception: a data-plane envelope
 * encoded by the envelope codec.
 */
#include "multiplayer/peer_control_messages.hpp"

#include "relay/data_plane_envelope.hpp"
#include "shared/big_endian.hpp"

namespace qop::network {
namespace {

// Control frames carry an empty JSON object; receivers read only the kind and
// the nonce.
constexpr std::uint8_t kControlPayload[] = {'{', '}'};
// Copied without its terminating NUL (sizeof - 1), so 19 bytes of text go on the wire.
constexpr char kKeepalivePayload[] = R"({"transport":"tcp"})";
// Keep-alives are marked with flag bit 0, which the envelope codec carries
// through unchanged.
constexpr std::uint8_t kKeepaliveFlags = 0x01;
// Presence rides in the payload of the control frames, in big-endian fields.
constexpr std::size_t kTokenBytes = 8;
// Mask (8 bytes) then first message id (4 bytes), before any tokens.
constexpr std::size_t kAnnounceHeadBytes = 8 + 4;
// Sender token, receiver token, first message id.
constexpr std::size_t kIntroductionBytes = 8 + 8 + 4;

// total_size is the payload size cast to 32 bits; the largest payload built here is the full
// announce, 12 + 64 * 8 = 524 bytes.
std::vector<std::uint8_t> reliable_control_frame(PeerFrameKind kind, std::uint64_t session_nonce,
                                                 const std::vector<std::uint8_t>& payload) {
    return encode_data_frame(payload.data(), payload.size(), kTransferModeReliable,
                             /*channel=*/0, /*sequence=*/0, /*message_id=*/0,
                             /*fragment_index=*/0, /*fragment_count=*/1,
                             /*total_size=*/static_cast<std::uint32_t>(payload.size()),
                             session_nonce, static_cast<std::uint8_t>(kind));
}

}  // namespace

std::vector<std::uint8_t> encode_control_frame(PeerFrameKind kind, std::uint64_t session_nonce) {
    return encode_data_frame(kControlPayload, sizeof(kControlPayload), kTransferModeReliable,
                             /*channel=*/0, /*sequence=*/0, /*message_id=*/0,
                             /*fragment_index=*/0, /*fragment_count=*/1,
                             /*total_size=*/sizeof(kControlPayload), session_nonce,
                             static_cast<std::uint8_t>(kind));
}

std::vector<std::uint8_t> encode_announce_frame(std::uint64_t session_nonce,
                                                const AnnouncedRoom& room) {
    std::vector<std::uint8_t> payload;
    // Reserved for the worst case of all 64 slots present: 524 bytes.
    payload.reserve(kAnnounceHeadBytes + 64 * kTokenBytes);
    append_u64_be(payload, room.mask);
    append_u32_be(payload, room.first_message_id);
    // Slot s maps to mask bit s - 1 and tokens[s - 1]. Example: mask 0b101 writes the tokens of
    // slots 1 and 3, a payload of 12 + 16 = 28 bytes.
    for (std::size_t slot = 1; slot <= 64; ++slot) {
        if (((room.mask >> (slot - 1)) & 1u) != 0) {
            append_u64_be(payload, room.tokens[slot - 1]);
        }
    }
    return reliable_control_frame(PeerFrameKind::SessionAnnounce, session_nonce, payload);
}

bool read_announce_payload(const std::uint8_t* payload, std::size_t size, AnnouncedRoom& room) {
    if (payload == nullptr || size < kAnnounceHeadBytes) {
        return false;
    }
    const std::uint64_t mask = read_u64_be(payload);
    std::size_t listed = 0;
    // Counts the mask's set bits by clearing the lowest one each pass; mask 0b1011 takes three
    // passes, so listed is 3.
    for (std::uint64_t rest = mask; rest != 0; rest &= rest - 1) {
        ++listed;
    }
    // The length must be exact, 12 plus 8 per listed slot; a "{}" payload already failed the
    // 12-byte minimum above.
    if (size != kAnnounceHeadBytes + listed * kTokenBytes) {
        return false;
    }
    // Reset only after validation, so a rejected payload leaves `room` untouched and unlisted
    // slots read as token 0.
    room = AnnouncedRoom{};
    room.mask = mask;
    room.first_message_id = read_u32_be(payload + 8);
    const std::uint8_t* token = payload + kAnnounceHeadBytes;
    for (std::size_t slot = 1; slot <= 64; ++slot) {
        if (((mask >> (slot - 1)) & 1u) != 0) {
            room.tokens[slot - 1] = read_u64_be(token);
            token += kTokenBytes;
        }
    }
    return true;
}

std::vector<std::uint8_t> encode_presence_frame(PeerFrameKind kind, std::uint64_t session_nonce,
                                                std::uint64_t token) {
    std::vector<std::uint8_t> payload;
    append_u64_be(payload, token);
    return reliable_control_frame(kind, session_nonce, payload);
}

bool read_presence_payload(const std::uint8_t* payload, std::size_t size, std::uint64_t& value) {
    if (payload == nullptr || size != kTokenBytes) {
        return false;
    }
    value = read_u64_be(payload);
    return true;
}

std::vector<std::uint8_t> encode_introduction_frame(std::uint64_t session_nonce,
                                                    const Introduction& introduction) {
    std::vector<std::uint8_t> payload;
    payload.reserve(kIntroductionBytes);
    append_u64_be(payload, introduction.sender_token);
    append_u64_be(payload, introduction.receiver_token);
    append_u32_be(payload, introduction.first_message_id);
    // Uses the SessionAnnounce kind like the host's announce; an announce listing exactly one slot
    // is also 20 bytes, so length alone does not tell the two apart.
    return reliable_control_frame(PeerFrameKind::SessionAnnounce, session_nonce, payload);
}

bool read_introduction_payload(const std::uint8_t* payload, std::size_t size,
                               Introduction& introduction) {
    if (payload == nullptr || size != kIntroductionBytes) {
        return false;
    }
    introduction.sender_token = read_u64_be(payload);
    introduction.receiver_token = read_u64_be(payload + 8);
    introduction.first_message_id = read_u32_be(payload + 16);
    return true;
}

// Fields not set here keep DataPlaneEnvelope's defaults; success and error text come straight from
// the envelope encoder.
bool encode_keepalive_envelope(std::uint8_t local_slot, std::vector<std::uint8_t>& out,
                               std::string& error) {
    DataPlaneEnvelope envelope;
    envelope.flags = kKeepaliveFlags;
    envelope.message_kind = static_cast<std::uint8_t>(DataPlaneMessageKind::Ping);
    envelope.route_kind = static_cast<std::uint8_t>(DataPlaneRouteKind::Host);
    envelope.sender_slot = local_slot;
    envelope.payload.assign(kKeepalivePayload, kKeepalivePayload + sizeof(kKeepalivePayload) - 1);
    return encode_data_plane_envelope(envelope, out, error);
}

}  // namespace qop::network
