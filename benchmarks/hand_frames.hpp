#pragma once

// Room traffic written and read byte by byte, for the seats that are not a
// QOPMultiplayerPeer: a PeerToPeer envelope (flags 0, kind 1, the route, the
// sender's slot, a Direct route's target, the metadata "GPPG") around a
// peer data frame ("QOPG", version 1, kind, transfer mode, channel u16,
// sequence u32, message id u32, fragment index u16, fragment count u16,
// total size u32, session nonce u64, then the chunk), all big-endian. The
// library's own encoders are not used, so that what a hostile seat sends is
// exactly what is written here.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qop::bench {

enum class HandRoute : std::uint8_t { Host = 0, Broadcast = 1, Direct = 2 };

inline constexpr std::uint8_t kFrameKindAnnounce = 1;
inline constexpr std::uint8_t kFrameKindData = 3;
inline constexpr std::uint8_t kModeReliable = 2;
inline constexpr std::size_t kHandFrameHeaderBytes = 33;

struct HandFrame {
    HandRoute route = HandRoute::Direct;
    std::uint8_t sender = 0;
    std::uint8_t target = 0;  // a Direct route's slot
    std::uint8_t kind = kFrameKindData;
    std::uint8_t mode = kModeReliable;
    std::uint16_t channel = 0;
    std::uint32_t sequence = 0;
    std::uint32_t message_id = 0;
    std::uint16_t fragment_index = 0;
    std::uint16_t fragment_count = 1;
    std::uint32_t total_size = 0;  // 0: the chunk's size
    std::uint64_t nonce = 0;
};

// Replaces `out` with the envelope of `frame` carrying `chunk`.
void write_hand_envelope(const HandFrame& frame, const std::uint8_t* chunk, std::size_t chunk_size,
                         std::vector<std::uint8_t>& out);

// An 8-byte big-endian value: a hello's token, or a field of an announce or
// an introduction.
std::vector<std::uint8_t> be64_payload(std::uint64_t value);

// A peer data frame as a raw seat received it.
struct SeenFrame {
    std::uint8_t sender = 0;
    std::uint8_t kind = 0;
    std::uint64_t nonce = 0;
    const std::uint8_t* chunk = nullptr;
    std::size_t chunk_size = 0;
};

// False for anything but a PeerToPeer envelope around a "QOPG" frame.
bool read_hand_envelope(const std::vector<std::uint8_t>& envelope, SeenFrame& out);

// The sending slot of any envelope (byte 3); 0 when it is too short.
std::uint8_t envelope_sender(const std::vector<std::uint8_t>& envelope);

}  // namespace qop::bench
