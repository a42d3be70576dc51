// Who of the room this peer reaches, and what the game is told of it: a peer
// reports another player (peer_connected) only once packets put for it reach
// it and what it sends is meant for this connection, and reports it gone
// once it left, was removed or went silent. The books are
// qop::network::PeerPresence; the wire is the control frames'.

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
constexpr char kNotAdmitted[] = "Room host has not admitted this player";
constexpr char kHostRestarted[] = "Room host restarted; reconnect the multiplayer peer";
constexpr char kDisconnectedByServer[] = "Disconnected by multiplayer server";
// Each signal changes what the game was told one step towards the books, and
// handlers can only take players away: this many steps cannot be reached.
constexpr int kMostSignalsPerBatch = 4 * 64;

}  // namespace

void QOPMultiplayerPeer::start_presence() {
    // The token tells this connection apart from an earlier one of the slot.
    presence_.start(unique_id_, slots_.peers_except(unique_id_), draw_session_nonce(),
                    steady_now_ns());
    if (!_is_server()) {
        say_hello();
    }
}

void QOPMultiplayerPeer::say_hello() {
    if (send_control(ControlKind::Hello, PeerPresence::kHostPeer,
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

void QOPMultiplayerPeer::emit_peer_signal(const char* signal, std::int32_t peer) {
    const std::uint64_t generation = connection_generation_;
    const std::int64_t started = steady_now_ns();
    emit_signal(signal, peer);
    // A handler that loads a level for seconds kept this peer from listening:
    // that time counts against nobody.
    if (generation == connection_generation_) {
        presence_.excuse(steady_now_ns() - started);
    }
}

bool QOPMultiplayerPeer::tell_game() {
    const std::uint64_t generation = connection_generation_;
    PeerPresence::Change change;
    // Read afresh before each signal: a handler may have removed a player or
    // ended the connection meanwhile.
    for (int step = 0; step < kMostSignalsPerBatch && presence_.next_change(change); ++step) {
        presence_.told(change);
        if (!change.joined) {
            // Nothing of the connection that went reaches the game after its
            // peer_disconnected, and a later one starts its counts afresh.
            receive_path_.forget_peer(change.peer, slots_.find_player(change.peer));
            inbound_packets_.remove_from(change.peer);
        }
        emit_peer_signal(change.joined ? kPeerConnected : kPeerDisconnected, change.peer);
        if (generation != connection_generation_) {
            return false;
        }
    }
    return true;
}

bool QOPMultiplayerPeer::announce_presence() {
    if (!_is_server() || !is_connected() || session_nonce_ == 0 || !presence_.announce_wanted() ||
        !presence_.may_announce(steady_now_ns())) {
        return true;
    }
    const std::uint64_t generation = connection_generation_;
    const qop::network::AnnouncedRoom room =
        presence_.announce(send_path_.next_message_id(), steady_now_ns());
    if (send_control(ControlKind::Announce, 0,
                     qop::network::encode_announce_frame(session_nonce_, room))) {
        last_control_time_ = steady_now_ns();
    }
    return generation == connection_generation_;
}

bool QOPMultiplayerPeer::settle_presence() {
    return announce_presence() && tell_game();
}

bool QOPMultiplayerPeer::introduce_to_listed() {
    const std::uint64_t generation = connection_generation_;
    for (const std::int32_t peer : presence_.introductions_due()) {
        qop::network::Introduction introduction;
        introduction.sender_token = presence_.token();
        introduction.receiver_token = presence_.listed_token(peer);
        introduction.first_message_id = send_path_.next_message_id();
        send_control(ControlKind::Introduction, peer,
                     qop::network::encode_introduction_frame(session_nonce_, introduction));
        if (generation != connection_generation_) {
            return false;
        }
        presence_.introduced(peer);
    }
    return true;
}

void QOPMultiplayerPeer::send_removal_notice(std::int32_t peer) {
    if (!_is_server() || !is_connected() || session_nonce_ == 0 || removal_waits_for(peer)) {
        return;
    }
    // The player may not have heard the nonce yet (it joined after the last
    // announce, or the game removes it from its peer_connected handler), and
    // a client ignores a notice it cannot date. Sent first on the same ordered
    // relay, the nonce reaches it before the notice, whatever the broadcasts do.
    const std::uint64_t generation = connection_generation_;
    send_control(ControlKind::RemovalAnnounce, peer,
                 qop::network::encode_announce_frame(
                     session_nonce_, presence_.current_room(send_path_.next_message_id())));
    if (generation == connection_generation_) {
        send_control(ControlKind::Removal, peer,
                     qop::network::encode_control_frame(PeerFrameKind::Disconnect, session_nonce_));
    }
}

bool QOPMultiplayerPeer::on_host_announce(const qop::network::InboundResult& result) {
    // Its earlier process is gone, and with it everything this peer's game
    // holds of it.
    if (session_nonce_ != 0 && result.nonce != session_nonce_) {
        handle_connection_failure(kHostRestarted);
        return false;
    }
    session_nonce_ = result.nonce;
    switch (presence_.on_announce(result.listed, receive_path_.announced_room(), steady_now_ns())) {
        case PeerPresence::Announced::Listed:
            break;
        case PeerPresence::Announced::Unlisted:
            say_hello();
            break;
        case PeerPresence::Announced::Dropped:
            // Removed or taken for silent: the host's game has said goodbye.
            handle_connection_failure(kDisconnectedByServer);
            return false;
    }
    return is_connected() && introduce_to_listed() && tell_game();
}

bool QOPMultiplayerPeer::on_hello(const qop::network::InboundResult& result) {
    if (presence_.on_hello(result.sender, result.value, result.nonce, session_nonce_,
                           steady_now_ns()) == PeerPresence::Hello::Removed) {
        send_removal_notice(result.sender);
    }
    return is_connected() && settle_presence();
}

bool QOPMultiplayerPeer::on_leaving(const qop::network::InboundResult& result) {
    return !presence_.on_leave(result.sender, result.value) || settle_presence();
}

bool QOPMultiplayerPeer::on_introduction(const qop::network::InboundResult& result) {
    presence_.on_introduction(result.sender, result.introduction);
    return tell_game();
}

bool QOPMultiplayerPeer::on_unknown_sender(const std::vector<std::uint8_t>& frame, bool reliable,
                                           std::int32_t sender) {
    if (!presence_.on_unknown_sender(sender, steady_now_ns())) {
        return true;
    }
    if (!settle_presence()) {
        return false;
    }
    // Taken in and reported: the frame counts.
    if (presence_.is_reported(sender)) {
        receive_path_.on_relay_frame(frame, reliable, receive_view(), steady_now_ns(),
                                     inbound_packets_);
    }
    return true;
}

void QOPMultiplayerPeer::check_silence() {
    const std::int64_t now = steady_now_ns();
    if (_is_server()) {
        if (presence_.drop_silent(now)) {
            settle_presence();
        }
    } else if (presence_.host_silent(now)) {
        handle_connection_failure(kHostNotAnswering);
    } else if (presence_.unadmitted(now)) {
        handle_connection_failure(kNotAdmitted);
    }
}

}  // namespace qop::godot_adapter
