/*
 * Builds and parses the hand-written room envelopes. write_hand_envelope appends every field
 * big-endian through put_be, and read_hand_envelope walks the same layout from the front. It skips
 * the route's extra bytes, the metadata and any fragment block to reach the "QOPG" frame, then
 * reads back only the sender, kind, nonce and chunk through get_be. A SeenFrame's chunk points
 * into the envelope vector, so it is valid only while that vector lives unchanged.
 */
#include "hand_frames.hpp"

#include <cstring>

namespace qop::bench {
namespace {

constexpr std::uint8_t kEnvelopeKindPeerToPeer = 1;
constexpr std::uint8_t kEnvelopeFragmentFlag = 0x02;
constexpr std::size_t kFragmentBlockBytes = 24;
const std::uint8_t kMetadata[4] = {'G', 'P', 'P', 'G'};
const std::uint8_t kFrameMagic[4] = {'Q', 'O', 'P', 'G'};

// Writes the low `bytes` bytes of `value`, most significant first, and drops any higher bytes;
// e.g. 0x10203 with bytes 2 gives 02 03.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

void write_hand_envelope(const HandFrame& frame, const std::uint8_t* chunk, std::size_t chunk_size,
                         std::vector<std::uint8_t>& out) {
    out.clear();
    // 10 covers the at most nine envelope bytes before the frame: five header bytes with a Direct
    // target, plus four of metadata.
    out.reserve(10 + kHandFrameHeaderBytes + chunk_size);
    out.push_back(0);  // flags
    out.push_back(kEnvelopeKindPeerToPeer);
    out.push_back(static_cast<std::uint8_t>(frame.route));
    out.push_back(frame.sender);
    if (frame.route == HandRoute::Direct) {
        out.push_back(frame.target);
    }
    out.insert(out.end(), kMetadata, kMetadata + 4);
    out.insert(out.end(), kFrameMagic, kFrameMagic + 4);
    out.push_back(1);  // frame version
    out.push_back(frame.kind);
    out.push_back(frame.mode);
    put_be(out, frame.channel, 2);
    put_be(out, frame.sequence, 4);
    put_be(out, frame.message_id, 4);
    put_be(out, frame.fragment_index, 2);
    put_be(out, frame.fragment_count, 2);
    // A total_size of 0 stands for the chunk's own size, cut to 32 bits like every other field
    // here.
    put_be(out, frame.total_size != 0 ? frame.total_size : chunk_size, 4);
    put_be(out, frame.nonce, 8);
    out.insert(out.end(), chunk, chunk + chunk_size);
}

std::vector<std::uint8_t> be64_payload(std::uint64_t value) {
    std::vector<std::uint8_t> payload;
    put_be(payload, value, 8);
    return payload;
}

bool read_hand_envelope(const std::vector<std::uint8_t>& envelope, SeenFrame& out) {
    if (envelope.size() < 4 || envelope[1] != kEnvelopeKindPeerToPeer) {
        return false;
    }
    std::size_t at = 4;
    // The route byte decides how many bytes follow the sender: none for 0 and 1, one target for 2,
    // eight for 3. Any other route is rejected before any further read.
    switch (envelope[2]) {
        case 0:
        case 1:
            break;
        case 2:
            at += 1;
            break;
        case 3:
            at += 8;
            break;
        default:
            return false;
    }
    at += 4;  // metadata
    // A set fragment flag puts a 24-byte block between the metadata and the frame. The writer
    // always sends flags 0, so this only matters for envelopes from other senders.
    if ((envelope[0] & kEnvelopeFragmentFlag) != 0) {
        at += kFragmentBlockBytes;
    }
    // One size check covers the whole fixed frame header before any field is read; the chunk after
    // it may be empty.
    if (envelope.size() < at + kHandFrameHeaderBytes ||
        std::memcmp(envelope.data() + at, kFrameMagic, 4) != 0) {
        return false;
    }
    const std::uint8_t* frame = envelope.data() + at;
    out.sender = envelope[3];
    // Offsets inside the frame: magic 0–3, version 4, kind 5, mode 6, then channel, sequence, id,
    // fragment fields and total size, bringing the nonce to 25 (4+1+1+1+2+4+4+2+2+4).
    out.kind = frame[5];
    out.nonce = get_be(frame + 25, 8);
    out.chunk = frame + kHandFrameHeaderBytes;
    out.chunk_size = envelope.size() - at - kHandFrameHeaderBytes;
    return true;
}

std::uint8_t envelope_sender(const std::vector<std::uint8_t>& envelope) {
    return envelope.size() >= 4 ? envelope[3] : 0;
}

}  // namespace qop::bench
