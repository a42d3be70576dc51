/*
 * Reads frames from a transport, runs each through the receive path, and sends every control kind
 * to its presence handler; it also hands finished packets to the engine. A handler can end or
 * replace the connection, so the frame loop stops as soon as the generation counter changes. When
 * the session nonce is known and the receive path is still holding earlier frames, the rest of the
 * read is parked in waiting_frames_. catch_up_waiting_frames first releases the held frames, then
 * works through the parked ones in later passes, each pass limited to one TCP read's budget.
 */
#include <utility>

#include "godot_adapter/qop_multiplayer_peer.hpp"

namespace qop::godot_adapter {

namespace {

constexpr char kDataPlaneDisconnected[] = "QOP data plane disconnected";
constexpr char kDisconnectedByServer[] = "Disconnected by multiplayer server";
// Largest capacity the reused frame list may keep between passes; anything bigger is given back.
constexpr std::size_t kKeptReceivedFrameSlots = 1024;

}  // namespace

void QOPMultiplayerPeer::pump_transport_frames(qop::network::NetworkTransport& transport,
                                               bool reliable) {
    // The peer's own list lends its capacity to this pass; a signal handler
    // that polls again meanwhile finds it empty and uses a fresh one.
    std::vector<std::vector<std::uint8_t>> frames;
    frames.swap(received_frames_);
    frames.clear();
    std::string error;
    // A failed poll with no message still ends the connection, using the generic data-plane text.
    if (!transport.poll(frames, error)) {
        handle_connection_failure(error.empty() ? kDataPlaneDisconnected : error);
    } else {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Once a frame has ended the connection the rest belong to nobody.
            if (!handle_relay_frame(frames[i], reliable)) {
                break;
            }
            // The nonce came and frames held before it wait to be judged:
            // the rest of this read comes after them.
            if (session_nonce_ != 0 && receive_path_.held_frame_count() > 0) {
                // The pre-increment skips the frame just handled, so only the frames after it are
                // parked, in their order.
                for (++i; i < frames.size(); ++i) {
                    waiting_frames_.push_back({reliable, std::move(frames[i])});
                }
                break;
            }
        }
    }
    frames.clear();
    // A flood's worth of slots is given back; a steady stream keeps reusing
    // the rest.
    if (frames.capacity() > kKeptReceivedFrameSlots) {
        std::vector<std::vector<std::uint8_t>> kept;
        kept.reserve(kKeptReceivedFrameSlots);
        // After the swap, kept holds the oversized buffer and frees it when it goes out of scope,
        // while frames keeps a reservation of only kKeptReceivedFrameSlots.
        frames.swap(kept);
    }
    received_frames_.swap(frames);
}

// Returns false once the connection failed or its generation changed during handling, which tells
// every caller to drop the rest of its frames.
bool QOPMultiplayerPeer::handle_relay_frame(const std::vector<std::uint8_t>& frame, bool reliable) {
    const std::uint64_t generation = connection_generation_;
    const qop::network::InboundResult result = receive_path_.on_relay_frame(
        frame, reliable, receive_view(), steady_now_ns(), inbound_packets_);
    // A nonzero sender has its last-heard time refreshed before control handling, which keeps it
    // clear of the silence checks.
    if (result.sender != 0) {
        presence_.heard(result.sender, steady_now_ns());
    }
    bool going_on = true;
    switch (result.control) {
        case qop::network::InboundControl::None:
            break;
        case qop::network::InboundControl::SessionAnnounce:
            going_on = on_host_announce(result);
            break;
        case qop::network::InboundControl::HostDisconnect:
            handle_connection_failure(kDisconnectedByServer);
            // The host ended the session, so nothing after this frame is handled.
            return false;
        case qop::network::InboundControl::Hello:
            going_on = on_hello(result);
            break;
        case qop::network::InboundControl::Leaving:
            going_on = on_leaving(result);
            break;
        case qop::network::InboundControl::Introduction:
            going_on = on_introduction(result);
            break;
        case qop::network::InboundControl::UnknownSender:
            going_on = on_unknown_sender(frame, reliable, result.sender);
            break;
    }
    return going_on && generation == connection_generation_;
}

// Returns true only when nothing is held and nothing waits; false means this call did work, and
// waiting frames stay behind any held ones.
bool QOPMultiplayerPeer::catch_up_waiting_frames() {
    if (session_nonce_ != 0 && receive_path_.held_frame_count() > 0) {
        receive_path_.release_held(receive_view(), steady_now_ns(), inbound_packets_);
        return false;
    }
    if (waiting_frames_.empty()) {
        return true;
    }
    // The budget of one TCP read, as for the held frames.
    std::size_t frames = 0;
    std::uint64_t bytes = 0;
    // The first frame always goes, even when it alone exceeds the byte budget. For example, with a
    // budget of 100 bytes and waiting frames of 150 and 10, only the 150 goes this pass.
    while (!waiting_frames_.empty() &&
           (frames == 0 || (frames < qop::network::kTcpPollReceiveFrameBudget &&
                            bytes + waiting_frames_.front().frame.size() <=
                                qop::network::kTcpPollReceiveBudgetBytes))) {
        // Moved out and popped before handling, because the handler may park more frames in the
        // same queue.
        const WaitingRelayFrame waiting = std::move(waiting_frames_.front());
        waiting_frames_.pop_front();
        ++frames;
        bytes += waiting.frame.size();
        if (!handle_relay_frame(waiting.frame, waiting.reliable)) {
            break;
        }
    }
    return false;
}

// Built afresh for each frame, since any handler may change the nonce, the reported set or the
// fences.
qop::network::PeerReceiveView QOPMultiplayerPeer::receive_view() const {
    return qop::network::PeerReceiveView{slots_,
                                         unique_id_,
                                         session_nonce_,
                                         active_context_.host_id,
                                         presence_.reported_mask(),
                                         presence_.first_message_ids(),
                                         presence_.fenced_mask()};
}

godot::Error QOPMultiplayerPeer::_get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size) {
    if (r_buffer == nullptr || r_buffer_size == nullptr) {
        return godot::ERR_INVALID_PARAMETER;
    }
    if (inbound_packets_.empty()) {
        return godot::ERR_UNAVAILABLE;
    }
    // Only moves: taking a packet never needs memory, so nothing here throws.
    qop::network::InboundPacket packet = std::move(inbound_packets_.front());
    inbound_packets_.pop_front();
    // Kept so the getters still describe this packet after the queue runs empty.
    last_packet_peer_ = packet.peer;
    last_packet_channel_ = packet.channel;
    last_packet_mode_ = packet.mode;
    // The engine reads the bytes until it asks for the next packet.
    packet_buffer_ = std::move(packet.bytes);
    *r_buffer = packet_buffer_.data();
    *r_buffer_size = static_cast<int32_t>(packet_buffer_.size());
    return godot::OK;
}

int32_t QOPMultiplayerPeer::_get_available_packet_count() const {
    return static_cast<int32_t>(inbound_packets_.size());
}

int32_t QOPMultiplayerPeer::_get_packet_channel() const {
    // Before a take the getters describe the front packet; when the queue is empty they describe
    // the last one taken.
    return inbound_packets_.empty() ? last_packet_channel_ : inbound_packets_.front().channel;
}

godot::MultiplayerPeer::TransferMode QOPMultiplayerPeer::_get_packet_mode() const {
    return static_cast<godot::MultiplayerPeer::TransferMode>(
        inbound_packets_.empty() ? last_packet_mode_ : inbound_packets_.front().mode);
}

int32_t QOPMultiplayerPeer::_get_packet_peer() const {
    return inbound_packets_.empty() ? last_packet_peer_ : inbound_packets_.front().peer;
}

}  // namespace qop::godot_adapter
