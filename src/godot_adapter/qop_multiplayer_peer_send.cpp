#include <exception>
#include <string>
#include <utility>

#include "godot_adapter/qop_multiplayer_peer.hpp"
#include "multiplayer/peer_send_plan.hpp"

namespace qop::godot_adapter {

namespace {

using godot::MultiplayerPeer;
using qop::network::kRoomHostSlot;
using qop::network::SendOutcome;
using qop::network::SendResult;

}  // namespace

godot::Error QOPMultiplayerPeer::_put_packet(const uint8_t* p_buffer, int32_t p_buffer_size) {
    // Holding a copy of the packet or queuing its frames may fail to
    // allocate: the packet is refused; the engine cannot take an exception.
    try {
        // A client is connected for the engine once it reaches the host.
        if (_get_connection_status() != MultiplayerPeer::CONNECTION_CONNECTED ||
            p_buffer == nullptr || p_buffer_size < 1) {
            return godot::ERR_UNCONFIGURED;
        }
        const qop::network::OutboundPacketSpec spec{target_peer_, transfer_mode_,
                                                    transfer_channel_};
        std::string error;
        const SendOutcome outcome = send_path_.put_packet(
            send_view(), spec, p_buffer, static_cast<std::uint64_t>(p_buffer_size), error);
        return error_of(outcome, error);
    } catch (...) {
        return godot::ERR_OUT_OF_MEMORY;
    }
}

godot::Error QOPMultiplayerPeer::error_of(SendOutcome outcome, const std::string& error) {
    switch (outcome) {
        case SendOutcome::Sent:
            return godot::OK;
        case SendOutcome::Busy:
            return godot::ERR_BUSY;
        case SendOutcome::Invalid:
            return godot::ERR_INVALID_PARAMETER;
        case SendOutcome::Failed:
            break;
    }
    handle_connection_failure(error);
    return godot::ERR_CONNECTION_ERROR;
}

qop::network::PeerSendView QOPMultiplayerPeer::send_view() const {
    return qop::network::PeerSendView{slots_,
                                      unique_id_,
                                      session_nonce_,
                                      presence_.reported_mask(),
                                      !control_outbox_.empty(),
                                      active_context_.tcp_frame_max_bytes,
                                      active_context_.udp_payload_max_bytes,
                                      *reliable_transport_,
                                      *unreliable_transport_};
}

SendResult QOPMultiplayerPeer::send_control_frame(std::int32_t target,
                                                  const std::vector<std::uint8_t>& frame,
                                                  std::string& error) {
    std::vector<std::uint8_t> envelope;
    if (!qop::network::build_envelope_header(static_cast<std::uint8_t>(unique_id_), kRoomHostSlot,
                                             target, slots_.player_by_peer(), std::vector(frame),
                                             envelope, error)) {
        return SendResult::Failed;
    }
    return reliable_transport_->send(envelope, error);
}

bool QOPMultiplayerPeer::send_control(ControlKind kind, std::int32_t target,
                                      std::vector<std::uint8_t> frame) {
    std::string error;
    const SendResult result =
        control_outbox_.empty() ? send_control_frame(target, frame, error) : SendResult::QueueFull;
    if (result == SendResult::QueueFull) {
        queue_control(kind, target, std::move(frame));
        return true;
    }
    if (result != SendResult::Sent) {
        handle_connection_failure(error);
        return false;
    }
    return true;
}

void QOPMultiplayerPeer::queue_control(ControlKind kind, std::int32_t target,
                                       std::vector<std::uint8_t> frame) {
    // A full queue only delays it: it goes out, ahead of game data, as soon
    // as there is room. What a client sends cannot grow the wait without
    // bound: a newer announce, hello or introduction takes the place of the
    // one of its kind (and target) still waiting, which it makes stale; the
    // removal notices are one per slot (send_removal_notice).
    if (kind != ControlKind::RemovalAnnounce && kind != ControlKind::Removal) {
        for (PendingControl& waiting : control_outbox_) {
            if (waiting.kind == kind && waiting.target == target) {
                waiting.frame = std::move(frame);
                return;
            }
        }
    }
    control_outbox_.push_back({kind, target, std::move(frame)});
}

bool QOPMultiplayerPeer::removal_waits_for(std::int32_t peer) const {
    for (const PendingControl& waiting : control_outbox_) {
        if (waiting.kind == ControlKind::Removal && waiting.target == peer) {
            return true;
        }
    }
    return false;
}

bool QOPMultiplayerPeer::flush_control_outbox() {
    while (!control_outbox_.empty()) {
        std::string error;
        const PendingControl& front = control_outbox_.front();
        const SendResult result = send_control_frame(front.target, front.frame, error);
        if (result == SendResult::QueueFull) {
            return true;
        }
        if (result != SendResult::Sent) {
            handle_connection_failure(error);
            return false;
        }
        control_outbox_.pop_front();
    }
    return true;
}

void QOPMultiplayerPeer::send_keepalive_ping() {
    if (reliable_transport_ == nullptr ||
        connection_status_ == MultiplayerPeer::CONNECTION_DISCONNECTED) {
        return;
    }
    std::vector<std::uint8_t> envelope;
    std::string error;
    if (!qop::network::encode_keepalive_envelope(static_cast<std::uint8_t>(unique_id_), envelope,
                                                 error)) {
        handle_connection_failure(error);
        return;
    }
    const SendResult result = reliable_transport_->send(envelope, error);
    if (result == SendResult::Sent) {
        last_keepalive_time_ = steady_now_ns();
        return;
    }
    // A full queue only delays the ping to the next poll.
    if (result != SendResult::QueueFull) {
        handle_connection_failure(error);
    }
}

}  // namespace qop::godot_adapter
