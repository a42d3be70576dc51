#pragma once

// Everything a room peer does with a packet the game hands it: check its size
// and target, number it (per-channel sequence, peer-wide message id), cut it
// into frames under the relays' limits and queue them whole or not at all.
// An unreliable packet larger than one datagram of the UDP relay goes whole
// over the reliable relay instead, as a reliable packet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "multiplayer/peer_data_frame.hpp"
#include "multiplayer/peer_send_plan.hpp"
#include "multiplayer/peer_slot_table.hpp"
#include "relay/data_plane_envelope.hpp"
#include "relay/network_transport.hpp"

namespace qop::network {

// What the connection looks like to the sender at the moment of a call. The
// references must outlive the call.
struct PeerSendView {
    const PeerSlotTable& slots;
    std::int32_t unique_id = 0;
    std::uint64_t session_nonce = 0;
    // Bit s - 1 for every slot s that may be sent to (peer_presence.hpp).
    std::uint64_t present_mask = 0;
    // Control frames wait for room on the reliable relay: game data there
    // waits behind them.
    bool control_waiting = false;
    // The relays' limits the connection was made with.
    std::uint32_t tcp_frame_max_bytes = 0;
    std::uint32_t udp_payload_max_bytes = 0;
    NetworkTransport& reliable;
    NetworkTransport& unreliable;
};

enum class SendOutcome {
    // Queued on a transport.
    Sent,
    // Nothing of the packet was taken now; a later try may succeed.
    Busy,
    // The packet or its target is refused; the connection is fine.
    Invalid,
    // The connection cannot go on: the error says why.
    Failed,
};

// One packet as the game handed it. `transfer_mode` is the engine's value,
// which the frame header carries as it is (kTransferModeReliable and the two
// unreliable modes).
struct OutboundPacketSpec {
    std::int32_t target_peer = 0;
    std::int32_t transfer_mode = kTransferModeReliable;
    std::int32_t channel = 0;
};

class PeerSendPath {
public:
    // Checks the packet (1 to kMaxPeerPacketBytes bytes; a positive target is
    // another player present, a negative one names at most slot 64; 0 and
    // negative targets reach the players present, and are refused when that is
    // nobody) and sends it. `error` is set with Failed. The sequences and message ids keep
    // counting across connections, so that no receiver sees a number twice
    // from this peer.
    SendOutcome put_packet(const PeerSendView& view, const OutboundPacketSpec& spec,
                           const std::uint8_t* data, std::uint64_t size, std::string& error);
    // The message id the next packet gets: every packet put from now on
    // carries this one or a later one.
    std::uint32_t next_message_id() const { return next_message_id_; }

private:
    struct PacketPlan {
        // The mode the frames carry: the packet's own, or reliable for an
        // unreliable packet too large for one datagram.
        std::int32_t mode = kTransferModeReliable;
        std::uint32_t chunk_size = 0;
        std::uint64_t fragment_count = 0;
        std::uint64_t queued_bytes = 0;  // every fragment as the transport queues it
        DataPlaneEnvelope envelope;      // around every fragment
    };

    static bool plan_packet(const PeerSendView& view, std::int32_t target, std::uint64_t size,
                            std::int32_t mode, PacketPlan& plan);
    SendOutcome send_packet(const PeerSendView& view, const OutboundPacketSpec& spec,
                            const std::uint8_t* data, std::uint64_t size, std::string& error);

    std::unordered_map<std::uint32_t, std::uint32_t> channel_sequences_;
    std::uint32_t next_message_id_ = 1;
    // Each outgoing envelope is built here; its capacity outlives the packet.
    std::vector<std::uint8_t> send_buffer_;
};

}  // namespace qop::network
