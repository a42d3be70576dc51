// Who of the room this peer reaches, and what the game is told of it: a peer
// reports another player (peer_connected) only once packets put for it reach
// it, and reports it gone once it left, was removed or went silent. The books
// are qop::network::PeerPresence; the wire is the control frames'.

#include <string>
#include <utility>
#include <vector>

#include "godot_adapter/qop_multiplayer_peer.hpp"
#include "multiplayer/peer_control_messages.hpp"

namespace qop::godot_adapter {

namespace {

using qop::network::PeerFrameKind;
using qop::network::PeerPresence;

constexpr char kPeerConnected[] = "peer_connected";
constexpr char kPeerDisconnected[] = "peer_disconnected";
constexpr char kHostNotAnswering[] = "Room host is not answering";

}  // namespace

void QOPMultiplayerPeer::start_presence() {
    presence_.start(unique_id_, slots_.peers_except(unique_id_), steady_now_ns());
    // Told apart from an earlier connection of the same slot by the host.
    presence_.set_token(draw_session_nonce());
    if (!_is_server()) {
        say_hello();
    }
}

void QOPMultiplayerPeer::say_hello() {
    if (send_control(PeerPresence::kHostPeer,
                     qop::network::encode_presence_frame(PeerFrameKind::SessionAnnounce,
                                                         session_nonce_, presence_.token()))) {
        last_control_time_ = steady_now_ns();
    }
}

void QOPMultiplayerPeer::say_goodbye() noexcept {
    if (!is_connected() || reliable_transport_ == nullptr ||
        reliable_transport_->state() != qop::network::TransportState::Connected) {
        return;
    }
    try {
        std::vector<std::uint8_t> frame;
        std::int32_t target = PeerPresence::kHostPeer;
        if (_is_server()) {
            if (session_nonce_ == 0) {
                return;
            }
            frame = qop::network::encode_control_frame(PeerFrameKind::Disconnect, session_nonce_);
            target = 0;
        } else {
            frame = qop::network::encode_presence_frame(PeerFrameKind::Disconnect, session_nonce_,
                                                        presence_.token());
        }
        std::string error;
        // What waits goes first, as far as there is room; then the goodbye,
        // and whatever the socket takes of the queue before it closes.
        while (!control_outbox_.empty() &&
               send_control_frame(control_outbox_.front().target, control_outbox_.front().frame,
                                  error) == qop::network::SendResult::Sent) {
            control_outbox_.pop_front();
        }
        if (control_outbox_.empty()) {
            send_control_frame(target, frame, error);
        }
        std::vector<std::vector<std::uint8_t>> ignored;
        reliable_transport_->poll(ignored, error);
    } catch (...) {
        // Out of memory: the others find out from the silence.
    }
}

bool QOPMultiplayerPeer::report_joined(std::int32_t peer) {
    const std::uint64_t generation = connection_generation_;
    // The newcomer learns the nonce and who is there, and everyone else of
    // it, before anything the game sends it on peer_connected.
    broadcast_control();
    return generation == connection_generation_ && emit_peer_signals(kPeerConnected, {peer});
}

bool QOPMultiplayerPeer::report_gone(const std::vector<std::int32_t>& peers) {
    if (peers.empty()) {
        return true;
    }
    for (const std::int32_t peer : peers) {
        // A later connection of that player starts its counts afresh.
        receive_path_.forget_peer(peer, slots_.find_player(peer));
    }
    const std::uint64_t generation = connection_generation_;
    broadcast_control();
    return generation == connection_generation_ && emit_peer_signals(kPeerDisconnected, peers);
}

bool QOPMultiplayerPeer::on_host_announce(const qop::network::InboundResult& result) {
    session_nonce_ = result.nonce;
    const PeerPresence::RosterChange change =
        presence_.on_announce(result.listed, result.value, steady_now_ns());
    const std::uint64_t generation = connection_generation_;
    if (change.unlisted) {
        say_hello();
    }
    for (const std::int32_t peer : change.left) {
        receive_path_.forget_peer(peer, slots_.find_player(peer));
    }
    std::vector<std::int32_t> joined = change.joined;
    if (change.host_joined) {
        // The host first: the engine's connected_to_server comes with it.
        joined.insert(joined.begin(), PeerPresence::kHostPeer);
    }
    return generation == connection_generation_ && emit_peer_signals(kPeerConnected, joined) &&
           emit_peer_signals(kPeerDisconnected, change.left);
}

bool QOPMultiplayerPeer::on_hello(const qop::network::InboundResult& result) {
    const std::int32_t peer = result.sender;
    switch (presence_.on_hello(peer, result.value, steady_now_ns())) {
        case PeerPresence::Hello::Ignored:
            return true;
        case PeerPresence::Hello::Known:
            // It does not know the nonce yet: it missed an announce.
            if (result.nonce != session_nonce_) {
                broadcast_control();
            }
            return true;
        case PeerPresence::Hello::Joined:
            return report_joined(peer);
        case PeerPresence::Hello::Replaced: {
            // The game says goodbye to the connection that was, then hello to
            // this one, so that it sends this one everything afresh.
            receive_path_.forget_peer(peer, slots_.find_player(peer));
            const std::uint64_t generation = connection_generation_;
            return emit_peer_signals(kPeerDisconnected, {peer}) &&
                   generation == connection_generation_ && report_joined(peer);
        }
    }
    return true;
}

bool QOPMultiplayerPeer::on_leaving(const qop::network::InboundResult& result) {
    return !presence_.on_leave(result.sender, result.value) || report_gone({result.sender});
}

bool QOPMultiplayerPeer::on_unknown_sender(const std::vector<std::uint8_t>& frame, bool reliable,
                                           std::int32_t sender) {
    if (!presence_.on_unknown_sender(sender, steady_now_ns()) || !report_joined(sender)) {
        return is_connected();
    }
    receive_path_.on_relay_frame(frame, reliable, receive_view(), steady_now_ns(),
                                 inbound_packets_);
    return true;
}

void QOPMultiplayerPeer::check_silence() {
    const std::int64_t now = steady_now_ns();
    if (_is_server()) {
        report_gone(presence_.take_silent(now));
    } else if (presence_.host_silent(now)) {
        handle_connection_failure(kHostNotAnswering);
    }
}

}  // namespace qop::godot_adapter
