#pragma once

// The room's housekeeping traffic: the host's SessionAnnounce and Disconnect
// frames, the clients' hellos, leaves and introductions, and every peer's
// keep-alive envelope.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/peer_data_frame.hpp"

namespace qop::network {

// A control frame of `kind` (SessionAnnounce or Disconnect): reliable mode,
// channel, sequence and message id 0, one fragment, total size 2, the payload
// "{}" and the host's nonce.
std::vector<std::uint8_t> encode_control_frame(PeerFrameKind kind, std::uint64_t session_nonce);

// Who the host has taken in, as its announce says it.
struct AnnouncedRoom {
    // Bit s - 1 for every slot s present, the host's own included.
    std::uint64_t mask = 0;
    // The host numbers whatever it puts after this announce from here on.
    std::uint32_t first_message_id = 0;
    // By slot - 1: the token of the connection present there; 0 for a
    // client that never said hello.
    std::array<std::uint64_t, 64> tokens{};
};

// The host's announce: a SessionAnnounce of the nonce whose payload is the
// mask (8 bytes), the first message id (4 bytes) and the token of every slot
// of the mask in ascending order (8 bytes each), all big-endian.
std::vector<std::uint8_t> encode_announce_frame(std::uint64_t session_nonce,
                                                const AnnouncedRoom& room);
// False for a payload of any other shape, such as the "{}" of a host that
// names nobody.
bool read_announce_payload(const std::uint8_t* payload, std::size_t size, AnnouncedRoom& room);

// A client's hello (SessionAnnounce) or leave (Disconnect) to the host: its
// nonce, 0 while it does not know it, and as the 8-byte payload the token it
// drew for this connection.
std::vector<std::uint8_t> encode_presence_frame(PeerFrameKind kind, std::uint64_t session_nonce,
                                                std::uint64_t token);
// The token of a hello or leave. False for a payload of any other length than
// 8 bytes.
bool read_presence_payload(const std::uint8_t* payload, std::size_t size, std::uint64_t& value);

// What one client tells another once the host lists them both: "I am this
// connection, I know you as that one, and what I put for you from now on is
// numbered from here". Everything of the sender's that came before it was
// put for whoever held the receiver's slot earlier.
struct Introduction {
    std::uint64_t sender_token = 0;
    std::uint64_t receiver_token = 0;
    std::uint32_t first_message_id = 0;
};

// A SessionAnnounce from one client to another: the two tokens (8 bytes
// each) and the first message id (4 bytes), big-endian.
std::vector<std::uint8_t> encode_introduction_frame(std::uint64_t session_nonce,
                                                    const Introduction& introduction);
bool read_introduction_payload(const std::uint8_t* payload, std::size_t size,
                               Introduction& introduction);

// The keep-alive: a Ping envelope (flags 0x01, route Host) from `local_slot`
// whose payload is {"transport":"tcp"}. False with the encoder's message in
// `error` when it cannot be encoded.
bool encode_keepalive_envelope(std::uint8_t local_slot, std::vector<std::uint8_t>& out,
                               std::string& error);

}  // namespace qop::network
