#include "multiplayer/peer_send_path.hpp"

#include <algorithm>
#include <utility>

namespace qop::network {
namespace {

constexpr std::int64_t kHighestTargetSlot = 64;

// What a transport's refusal of one fragment means for the packet.
SendOutcome send_failure(SendResult result, bool reliable) {
    if (result == SendResult::QueueFull) {
        return SendOutcome::Busy;
    }
    // The datagram relay or its socket refuses a packet over its limit
    // before anything of it is sent; the game asked for too much, the
    // connection itself is fine.
    if (!reliable && result == SendResult::OverLimit) {
        return SendOutcome::Invalid;
    }
    return SendOutcome::Failed;
}

}  // namespace

SendOutcome PeerSendPath::put_packet(const PeerSendView& view, const OutboundPacketSpec& spec,
                                     const std::uint8_t* data, std::uint64_t size,
                                     std::string& error) {
    if (data == nullptr || size < 1 || size > kMaxPeerPacketBytes) {
        return SendOutcome::Invalid;
    }
    const std::int32_t target = spec.target_peer;
    // A player the game was not told of, or was told is gone, is nobody to
    // send to: the relay would drop what it cannot deliver.
    if (target > 0 && (target == view.unique_id || target > kHighestTargetSlot ||
                       (view.present_mask & (std::uint64_t{1} << (target - 1))) == 0 ||
                       view.slots.find_player(target).empty())) {
        return SendOutcome::Invalid;
    }
    // Negated in 64 bits: INT32_MIN has no 32-bit negation.
    if (target < 0 && -static_cast<std::int64_t>(target) > kHighestTargetSlot) {
        return SendOutcome::Invalid;
    }
    return send_packet(view, spec, data, size, error);
}

bool PeerSendPath::plan_packet(const PeerSendView& view, std::int32_t target, std::uint64_t size,
                               std::int32_t mode, PacketPlan& plan) {
    // The route is judged before anything is sent: a broadcast or negative
    // target that leaves nobody present to send to is refused here, and the envelope's
    // header size is what every fragment adds.
    std::string error;
    if (!make_peer_envelope(static_cast<std::uint8_t>(view.unique_id), kRoomHostSlot, target,
                            view.slots.player_by_peer(), plan.envelope, error)) {
        return false;
    }
    // The relay would hand a broadcast to every slot it seats, including a
    // newcomer the sender's game does not know yet: a broadcast goes to the
    // players present, by mask.
    if (plan.envelope.route_kind == static_cast<std::uint8_t>(DataPlaneRouteKind::Broadcast)) {
        plan.envelope.route_kind = static_cast<std::uint8_t>(DataPlaneRouteKind::TargetMask);
        plan.envelope.target_mask =
            target_mask_excluding(view.slots.player_by_peer(), view.unique_id, 0);
    }
    if (plan.envelope.route_kind == static_cast<std::uint8_t>(DataPlaneRouteKind::TargetMask)) {
        plan.envelope.target_mask &= view.present_mask;
        if (plan.envelope.target_mask == 0) {
            return false;
        }
    }
    const std::uint64_t header_bytes = data_plane_envelope_header_size(plan.envelope);
    plan.mode = mode;
    if (mode != kTransferModeReliable) {
        // Judged by the datagram relay's own limit too, which may be below
        // the descriptor's. A packet one datagram cannot carry goes over the
        // reliable relay instead: the game's unreliable packets are not
        // refused for their size, as the engine drops a refused one unseen.
        plan.queued_bytes = size + kPeerFrameHeaderBytes + header_bytes;
        if (size + kPeerFrameHeaderBytes <= view.udp_payload_max_bytes &&
            plan.queued_bytes <= view.unreliable.largest_payload_bytes()) {
            plan.chunk_size = static_cast<std::uint32_t>(size);
            plan.fragment_count = 1;
            return true;
        }
        plan.mode = kTransferModeReliable;
    }
    if (!reliable_chunk_size(view.tcp_frame_max_bytes, plan.chunk_size)) {
        return false;
    }
    plan.fragment_count = fragment_count_for(size, plan.chunk_size);
    if (plan.fragment_count == 0 || plan.fragment_count > kMaxPeerFragments) {
        return false;
    }
    plan.queued_bytes = size + plan.fragment_count * (kPeerFrameHeaderBytes + header_bytes);
    // A packet the reliable queue can never hold whole would only ever half leave.
    return view.reliable.send_queue_could_ever_take(static_cast<std::size_t>(plan.fragment_count),
                                                    plan.queued_bytes);
}

SendOutcome PeerSendPath::send_packet(const PeerSendView& view, const OutboundPacketSpec& spec,
                                      const std::uint8_t* data, std::uint64_t size,
                                      std::string& error) {
    // Both numbers are used up even by a packet refused below: receivers see
    // the gap, never a number twice.
    const std::uint32_t sequence = ++channel_sequences_[static_cast<std::uint32_t>(spec.channel)];
    const std::uint32_t message_id = next_message_id_++;
    PacketPlan plan;
    if (!plan_packet(view, spec.target_peer, size, spec.transfer_mode, plan)) {
        return SendOutcome::Invalid;
    }
    const bool reliable = plan.mode == kTransferModeReliable;
    NetworkTransport& transport = reliable ? view.reliable : view.unreliable;
    // Whole or not at all: a half-sent packet could never be reassembled and
    // would only hold a place in every receiver's reassembly table. Control
    // frames waiting for room go first.
    if (reliable && (view.control_waiting ||
                     !transport.send_queue_can_take(static_cast<std::size_t>(plan.fragment_count),
                                                    plan.queued_bytes))) {
        return SendOutcome::Busy;
    }
    PeerFrameHeader frame;
    frame.kind = static_cast<std::uint8_t>(PeerFrameKind::Data);
    frame.transfer_mode = static_cast<std::uint8_t>(plan.mode);
    frame.channel = static_cast<std::uint16_t>(spec.channel);
    frame.sequence = sequence;
    frame.message_id = message_id;
    frame.fragment_count = static_cast<std::uint16_t>(plan.fragment_count);
    frame.total_size = static_cast<std::uint32_t>(size);
    frame.session_nonce = view.session_nonce;
    for (std::uint64_t index = 0; index < plan.fragment_count; ++index) {
        const std::uint64_t offset = index * plan.chunk_size;
        const std::uint64_t length = std::min<std::uint64_t>(size - offset, plan.chunk_size);
        frame.fragment_index = static_cast<std::uint16_t>(index);
        // Each fragment's envelope is written into the one reused buffer,
        // which the transport copies into its queue.
        if (!encode_peer_envelope(plan.envelope, frame, data + offset,
                                  static_cast<std::size_t>(length), send_buffer_, error)) {
            return reliable ? SendOutcome::Failed : SendOutcome::Invalid;
        }
        const SendResult result = transport.send(send_buffer_, error);
        if (result != SendResult::Sent) {
            return send_failure(result, reliable);
        }
    }
    return SendOutcome::Sent;
}

}  // namespace qop::network
