// Feeds a room peer's receive path a stream of relay frames, as both relays
// would deliver them, with a test clock that the input advances. Reassembly
// and held frames carry over from one frame to the next. Whatever arrives,
// the limits hold, only well-formed packets from other players present come
// out, and the controls reported are exactly those the frames call for: the
// host's announce to a client, its Disconnect notice of this session, or, to a
// client that kept a notice while it did not know the nonce, the announce of
// the nonce that notice carried; a client's hello or leave to the host; data
// or a keep-alive from a player not present.
//
// Input: one setup byte, then steps of
//   [control] [length, 2 bytes big-endian] [length bytes of relay frame]
// setup bit 0: the local player is the host (slot 1), else a client (slot 2);
// setup bit 1: a client already knows the session nonce.
// control bit 0: the frame came over the reliable relay; bits 1-3: how far the
// clock moves first; bits 4-5: 1 forgets the player in slot 3, 2 clears; bit 6:
// the player in slot 3 comes or goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "multiplayer/peer_control_messages.hpp"
#include "multiplayer/peer_receive_path.hpp"
#include "relay/data_plane_envelope.hpp"

namespace {

using namespace qop::network;
using qop::fuzz::Input;
using qop::fuzz::require;

constexpr std::uint64_t kSessionNonce = 0x0102030405060708ULL;
constexpr std::int64_t kMillisecond = 1'000'000;
// Small enough that the fuzzer reaches every limit quickly; one sender's
// share is half of the table, as it is by default.
constexpr ReassemblyLimits kReassemblyLimits{8, 65536, 30'000 * kMillisecond, 4, 32768};
constexpr HoldLimits kHoldLimits{16, 16384};
// Every player id of the room below.
const char* const kPlayerIds[] = {"host", "me", "c", "e"};

// How far the clock may move before a frame, around the 30 s reassembly limit.
const std::int64_t kClockStepsMs[8] = {0, 1, 100, 1'000, 5'000, 29'999, 30'001, 120'000};

struct Room {
    PeerSlotTable slots;
    std::int32_t unique_id = 0;
    std::uint64_t nonce = 0;
    std::string host_id = "host";
    PeerReceivePath path{kReassemblyLimits, kHoldLimits};
    std::int64_t now_ns = 1'000'000 * kMillisecond;
    // The nonce of the host's last Disconnect notice that came while this
    // client did not know the session nonce, until the host announces one.
    std::uint64_t kept_notice = 0;
    // Every other player of the room is present but, as the input says, slot 3.
    std::uint64_t present_mask = 0;

    PeerReceiveView view() const {
        return PeerReceiveView{slots, unique_id, nonce, host_id, present_mask};
    }
    bool present(std::int32_t slot) const { return ((present_mask >> (slot - 1)) & 1u) != 0; }
};

// Data a receiver may take: what the frame's header says holds together.
bool data_is_well_formed(const PeerFrameHeader& header, std::size_t chunk) {
    if (header.fragment_count < 1 || header.fragment_count > kMaxPeerFragments ||
        header.fragment_index >= header.fragment_count || header.total_size < 1 ||
        header.total_size > kMaxPeerPacketBytes || chunk < 1 || chunk > header.total_size) {
        return false;
    }
    return header.fragment_count == 1 ? chunk == header.total_size
                                      : header.transfer_mode == kTransferModeReliable;
}

void check_packets(const Room& room, const InboundPacketQueue& inbound, std::size_t from,
                   const bool* reliable) {
    for (std::size_t i = from; i < inbound.size(); ++i) {
        const InboundPacket& packet = inbound[i];
        require(room.nonce != 0);
        require(!packet.bytes.empty() && packet.bytes.size() <= kMaxPeerPacketBytes);
        require(packet.peer != room.unique_id && !room.slots.find_player(packet.peer).empty() &&
                room.present(packet.peer));
        require(packet.mode >= 0 && packet.mode <= kTransferModeReliable);
        require(packet.channel >= 0 && packet.channel <= 0xFFFF);
        if (reliable != nullptr) {
            require((packet.mode == kTransferModeReliable) == *reliable);
        }
    }
}

void check_limits(const Room& room) {
    const ReassemblyStore& store = room.path.reassembly();
    require(store.message_count() <= kReassemblyLimits.max_messages);
    require(store.announced_bytes() <= kReassemblyLimits.max_announced_bytes);
    for (const char* player : kPlayerIds) {
        require(store.message_count_of(player) <= kReassemblyLimits.max_messages_per_sender);
        require(store.announced_bytes_of(player) <=
                kReassemblyLimits.max_announced_bytes_per_sender);
    }
    require(room.path.held_frame_count() <= kHoldLimits.max_items);
    require(room.nonce == 0 || room.path.held_frame_count() == 0);
}

// What the receive path must report for `frame`. Keeps the notice that a
// client without the nonce must remember.
InboundResult expected_control(Room& room, const std::vector<std::uint8_t>& frame, bool reliable) {
    InboundResult expected;
    DataPlaneEnvelope envelope;
    EnvelopePayloadView payload;
    std::string error;
    if (!decode_data_plane_envelope_view(frame.data(), frame.size(), envelope, payload, error) ||
        room.slots.find_player(envelope.sender_slot).empty()) {
        return expected;
    }
    const std::int32_t sender = envelope.sender_slot;
    const bool client = room.unique_id != kRoomHostSlot;
    if (envelope.message_kind == static_cast<std::uint8_t>(DataPlaneMessageKind::Ping)) {
        expected.sender = sender;
        return expected;
    }
    if (envelope.message_kind != static_cast<std::uint8_t>(DataPlaneMessageKind::PeerToPeer)) {
        return expected;
    }
    expected.sender = sender;
    PeerFrameHeader header;
    if (!decode_peer_frame_header(payload.data, payload.size, header) ||
        (header.transfer_mode == kTransferModeReliable) != reliable) {
        return expected;
    }
    const std::uint8_t* chunk = payload.data + kPeerFrameHeaderBytes;
    const std::size_t chunk_size = payload.size - kPeerFrameHeaderBytes;
    std::uint64_t value = 0;
    read_presence_payload(chunk, chunk_size, value);
    AnnouncedRoom announced;
    const bool names_slots = read_announce_payload(chunk, chunk_size, announced);
    Introduction introduction;
    const bool introduces = read_introduction_payload(chunk, chunk_size, introduction);
    const bool from_host = sender == kRoomHostSlot;
    if (header.kind == static_cast<std::uint8_t>(PeerFrameKind::SessionAnnounce)) {
        if (!client && !from_host) {
            expected.control = InboundControl::Hello;
            expected.nonce = header.session_nonce;
            expected.value = value;
        } else if (client && from_host && header.session_nonce != 0) {
            expected.control = room.kept_notice == header.session_nonce
                                   ? InboundControl::HostDisconnect
                                   : InboundControl::SessionAnnounce;
            expected.nonce = header.session_nonce;
            expected.listed = names_slots;
            room.kept_notice = 0;
        } else if (client && !from_host && introduces) {
            expected.control = InboundControl::Introduction;
            expected.introduction = introduction;
        }
    } else if (header.kind == static_cast<std::uint8_t>(PeerFrameKind::Disconnect)) {
        if (!client && !from_host) {
            expected.control = InboundControl::Leaving;
            expected.value = value;
        } else if (!from_host || header.session_nonce == 0) {
        } else if (room.nonce == 0) {
            room.kept_notice = client ? header.session_nonce : 0;
        } else if (header.session_nonce == room.nonce) {
            expected.control = InboundControl::HostDisconnect;
            expected.nonce = header.session_nonce;
        }
    } else if (header.kind == static_cast<std::uint8_t>(PeerFrameKind::Data) &&
               sender != room.unique_id && header.session_nonce != 0 &&
               data_is_well_formed(header, chunk_size) && room.nonce != 0 &&
               header.session_nonce == room.nonce && !room.present(sender)) {
        expected.control = InboundControl::UnknownSender;
    }
    return expected;
}

void act_on(Room& room, const InboundResult& result, InboundPacketQueue& inbound) {
    switch (result.control) {
        case InboundControl::None:
            break;
        case InboundControl::SessionAnnounce: {
            room.nonce = result.nonce;
            const std::size_t before = inbound.size();
            room.path.release_held(room.view(), room.now_ns, inbound);
            check_packets(room, inbound, before, nullptr);
            break;
        }
        case InboundControl::HostDisconnect:
            // The connection ends; the next one starts from nothing.
            room.path.clear();
            room.nonce = room.unique_id == 1 ? kSessionNonce : 0;
            room.kept_notice = 0;
            break;
        case InboundControl::Hello:
        case InboundControl::Leaving:
        case InboundControl::Introduction:
        case InboundControl::UnknownSender:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t setup = input.byte();
    Room room;
    const bool host = (setup & 0x01) != 0;
    room.slots.build(host ? 1 : 2, 1, {{"host", 1}, {"me", 2}, {"c", 3}, {"e", 5}},
                     host ? "host" : "me", room.unique_id);
    room.nonce = (host || (setup & 0x02) != 0) ? kSessionNonce : 0;
    room.present_mask = 0x17 & ~(host ? 0x1u : 0x2u);

    InboundPacketQueue inbound;
    while (!input.empty()) {
        const std::uint8_t control = input.byte();
        const std::size_t length = (static_cast<std::size_t>(input.byte()) << 8) | input.byte();
        const std::vector<std::uint8_t> frame = input.bytes(length);
        const bool reliable = (control & 0x01) != 0;

        room.now_ns += kClockStepsMs[(control >> 1) & 0x07] * kMillisecond;
        room.path.expire(room.now_ns);
        switch ((control >> 4) & 0x03) {
            case 1:
                room.path.forget_peer(3, "c");
                break;
            case 2:
                room.path.clear();
                room.kept_notice = 0;
                break;
            default:
                break;
        }
        if ((control & 0x40) != 0) {
            room.present_mask ^= 0x4;
        }

        const InboundResult expected = expected_control(room, frame, reliable);
        const InboundResult result =
            room.path.on_relay_frame(frame, reliable, room.view(), room.now_ns, inbound);
        require(result.control == expected.control && result.nonce == expected.nonce &&
                result.sender == expected.sender && result.listed == expected.listed &&
                result.value == expected.value &&
                result.introduction.sender_token == expected.introduction.sender_token &&
                result.introduction.receiver_token == expected.introduction.receiver_token &&
                result.introduction.first_message_id == expected.introduction.first_message_id);
        check_packets(room, inbound, 0, &reliable);
        act_on(room, result, inbound);
        check_limits(room);
        inbound.clear();
    }
    return 0;
}
