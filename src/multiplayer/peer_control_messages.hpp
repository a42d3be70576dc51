#pragma once

// The room's housekeeping traffic: the host's SessionAnnounce and Disconnect
// frames and every peer's keep-alive envelope.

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

// The host's announce: a SessionAnnounce of the nonce whose payload names the
// slots present, as 8 big-endian bytes with bit s - 1 set for slot s.
std::vector<std::uint8_t> encode_announce_frame(std::uint64_t session_nonce,
                                                std::uint64_t present_mask);

// A client's hello (SessionAnnounce) or leave (Disconnect) to the host: its
// nonce, 0 while it does not know it, and as the 8-byte payload the token it
// drew for this connection.
std::vector<std::uint8_t> encode_presence_frame(PeerFrameKind kind, std::uint64_t session_nonce,
                                                std::uint64_t token);

// The slots or the token of a presence payload. False for a payload of any
// other length than 8 bytes, such as the "{}" of a host that names nobody.
bool read_presence_payload(const std::uint8_t* payload, std::size_t size, std::uint64_t& value);

// The keep-alive: a Ping envelope (flags 0x01, route Host) from `local_slot`
// whose payload is {"transport":"tcp"}. False with the encoder's message in
// `error` when it cannot be encoded.
bool encode_keepalive_envelope(std::uint8_t local_slot, std::vector<std::uint8_t>& out,
                               std::string& error);

}  // namespace qop::network
