#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "godot_adapter/godot_string_conversion.hpp"
#include "godot_adapter/qop_multiplayer_peer.hpp"
#include "relay/transports_to_poll.hpp"

namespace qop::godot_adapter {

namespace {

using godot::MultiplayerPeer;
using qop::network::HostedSessionEvent;
using qop::network::HostedSessionEventKind;

constexpr char kPeerDisconnected[] = "peer_disconnected";
constexpr char kHostedSessionDisconnected[] = "Hosted session disconnected";
constexpr char kHostChanged[] = "Room host changed; reconnect the multiplayer peer";
constexpr char kHostLeft[] = "Room host left the room";

constexpr std::int64_t kKeepalivePeriodNs = 30'000'000'000;

// A timer stamped 0 has never run: it is due at once.
bool is_due(std::int64_t last, std::int64_t now, std::int64_t period) {
    return last == 0 || now - last >= period;
}

}  // namespace

void QOPMultiplayerPeer::begin_connection() {
    if (connection_status_ == MultiplayerPeer::CONNECTION_DISCONNECTED) {
        connection_status_ = MultiplayerPeer::CONNECTION_CONNECTING;
    }
}

void QOPMultiplayerPeer::fail_connection(const godot::String& message) {
    try {
        handle_connection_failure(to_std_string(message));
    } catch (const std::exception& failure) {
        end_after_exception(failure.what());
    } catch (...) {
        end_after_exception("unknown exception");
    }
}

void QOPMultiplayerPeer::end_after_exception(const char* what) noexcept {
    try {
        handle_connection_failure(std::string(kPeerFault) + what);
        return;
    } catch (...) {
    }
    // Not even the fail path had memory: at least nothing works on the
    // connection any more, and the engine sees it gone.
    connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
    end_connection_generation();
    if (reliable_transport_ != nullptr) {
        reliable_transport_->close();
    }
    if (unreliable_transport_ != nullptr) {
        unreliable_transport_->close();
    }
}

void QOPMultiplayerPeer::_poll() {
    try {
        poll_connection();
    } catch (const std::exception& failure) {
        end_after_exception(failure.what());
    } catch (...) {
        end_after_exception("unknown exception");
    }
}

void QOPMultiplayerPeer::poll_connection() {
    if (connect_worker_.take_ready()) {
        complete_connection();
    }
    // A failed connection's transports stay allocated until _close; nothing
    // below may work on them.
    if (!is_connected() || reliable_transport_ == nullptr || unreliable_transport_ == nullptr) {
        return;
    }
    const std::uint64_t generation = connection_generation_;
    const auto still_connected = [&] { return generation == connection_generation_; };
    presence_.polled(steady_now_ns());
    pump_connection();
    if (still_connected()) {
        presence_.poll_ended(steady_now_ns());
    }
}

void QOPMultiplayerPeer::pump_connection() {
    const std::uint64_t generation = connection_generation_;
    const auto still_connected = [&] { return generation == connection_generation_; };
    receive_path_.expire(steady_now_ns());
    if (hosted_mode_) {
        pump_hosted_session_events();
        if (!still_connected()) {
            return;
        }
    }
    // Control frames that met a full queue go before anything new.
    if (!flush_control_outbox()) {
        return;
    }
    const std::int64_t now = steady_now_ns();
    if (is_due(last_control_time_, now, presence_.timing().announce_period_ns)) {
        _is_server() ? presence_.want_announce() : say_hello();
    }
    // An announce the rate held back goes out once it allows.
    if (!still_connected() || !settle_presence()) {
        return;
    }
    if (is_due(last_keepalive_time_, now, kKeepalivePeriodNs)) {
        send_keepalive_ping();
        if (!still_connected()) {
            return;
        }
    }
    if (!catch_up_waiting_frames()) {
        return;
    }
    // One system call says which transports have anything to read, so an
    // idle frame costs no receive that hears nothing.
    const qop::network::NetworkTransport* const transports[] = {reliable_transport_.get(),
                                                                unreliable_transport_.get()};
    bool need_poll[2];
    qop::network::find_transports_to_poll(transports, 2, need_poll);
    if (need_poll[0]) {
        pump_transport_frames(*reliable_transport_, true);
        // Its poll wrote what it could of the queue: room, perhaps, for what waits.
        if (!still_connected() || !flush_control_outbox()) {
            return;
        }
    }
    // Handling the reliable frames may have queued something for this one.
    std::uint64_t ignored_socket = 0;
    if (need_poll[1] || !unreliable_transport_->poll_only_reads(ignored_socket)) {
        pump_transport_frames(*unreliable_transport_, false);
        if (!still_connected()) {
            return;
        }
    }
    // Judged after everything that arrived was read: a peer that could not
    // poll for a while has not been deaf to the others.
    check_silence();
}

void QOPMultiplayerPeer::pump_hosted_session_events() {
    std::vector<HostedSessionEvent> events;
    std::string error;
    if (!hosted_session_->poll(events, error)) {
        handle_connection_failure(error.empty() ? kHostedSessionDisconnected : error);
        return;
    }
    for (const HostedSessionEvent& event : events) {
        if (!apply_room_event(event)) {
            return;
        }
    }
}

bool QOPMultiplayerPeer::apply_room_event(const HostedSessionEvent& event) {
    switch (event.kind) {
        case HostedSessionEventKind::PlayerJoined:
            active_context_.players.push_back({event.player_id, event.player_name});
            // A player who left and came back is of the room again; its slot
            // is the relay's.
            presence_.enter_room(slots_.find_peer(event.player_id), steady_now_ns());
            return true;
        case HostedSessionEventKind::PlayerLeft: {
            auto& players = active_context_.players;
            players.erase(std::remove_if(players.begin(), players.end(),
                                         [&](const qop::network::RoomPlayer& player) {
                                             return player.id == event.player_id;
                                         }),
                          players.end());
            // Without its host a client has nobody to play with, and the
            // host's silence would only be judged in 15 s.
            if (!_is_server() && event.player_id == active_context_.host_id) {
                handle_connection_failure(kHostLeft);
                return false;
            }
            const std::int32_t peer = slots_.find_peer(event.player_id);
            if (peer == unique_id_) {
                return true;
            }
            presence_.leave_room(peer);
            return settle_presence();
        }
        case HostedSessionEventKind::HostTransferred:
            handle_connection_failure(kHostChanged);
            return false;
        case HostedSessionEventKind::Detached:
            handle_connection_failure(event.reason.empty() ? kHostedSessionDisconnected
                                                           : event.reason);
            return false;
    }
    return true;
}

void QOPMultiplayerPeer::handle_connection_failure(const std::string& message) {
    last_error_ = to_godot_string(message);
    // While the relay still carries it, the others hear that this peer goes.
    say_goodbye();
    connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
    end_connection_generation();
    // A connect still running (the game failed it) must neither race the
    // pipe close below nor bring the connection up later.
    if (connect_worker_.has_thread()) {
        abandon_connect_worker();
    }
    if (reliable_transport_ != nullptr) {
        reliable_transport_->close();
    }
    if (unreliable_transport_ != nullptr) {
        unreliable_transport_->close();
    }
    hosted_session_->close();
    control_outbox_.clear();
    // Everyone the game was told of is gone with the connection; nobody else
    // was ever there for it.
    const std::vector<std::int32_t> reported = presence_.reported_peers();
    presence_.clear();
    emit_peer_signals(kPeerDisconnected, reported);
}

void QOPMultiplayerPeer::abandon_connect_worker() {
    connect_worker_.cancel();
    connect_worker_.join();
    connect_worker_.take_ready();
    connect_worker_.take_result();
}

bool QOPMultiplayerPeer::emit_peer_signals(const char* signal,
                                           const std::vector<std::int32_t>& peers) {
    const std::uint64_t generation = connection_generation_;
    for (const std::int32_t peer : peers) {
        emit_signal(signal, peer);
        if (generation != connection_generation_) {
            return false;
        }
    }
    return true;
}

void QOPMultiplayerPeer::_close() {
    try {
        close_connection();
    } catch (...) {
        // Nothing it does allocates; should anything still throw, the engine
        // (or the destructor) must at least see the connection gone.
        connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
        end_connection_generation();
    }
}

void QOPMultiplayerPeer::close_connection() {
    say_goodbye();
    end_connection_generation();
    connect_worker_.cancel();
    if (reliable_transport_ != nullptr) {
        reliable_transport_->close();
    }
    if (unreliable_transport_ != nullptr) {
        unreliable_transport_->close();
    }
    connect_worker_.join();
    hosted_session_->close();
    // A result the worker published stays for the next _poll, which reports
    // it; a success can no longer be installed.
    connect_worker_.discard_result_transports();
    reliable_transport_.reset();
    unreliable_transport_.reset();
    envelope_mode_ = false;
    hosted_mode_ = false;
    pending_hosted_ = false;
    inbound_packets_.clear();
    received_frames_ = {};
    waiting_frames_.clear();
    receive_path_.clear();
    slots_.clear();
    presence_.clear();
    control_outbox_.clear();
    unique_id_ = 0;
    session_nonce_ = 0;
    last_keepalive_time_ = 0;
    last_control_time_ = 0;
    connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
}

void QOPMultiplayerPeer::_disconnect_peer(int32_t p_peer, bool /*p_force*/) {
    try {
        disconnect_peer(p_peer);
    } catch (const std::exception& failure) {
        end_after_exception(failure.what());
    } catch (...) {
        end_after_exception("unknown exception");
    }
}

void QOPMultiplayerPeer::disconnect_peer(std::int32_t p_peer) {
    if (!is_connected() || p_peer == unique_id_ || slots_.find_player(p_peer).empty()) {
        return;
    }
    if (_is_server()) {
        // The slot stays the player's: a later connection of it is taken in
        // afresh, while this one hears again that it was removed.
        if (presence_.is_admitted(p_peer)) {
            const std::uint64_t generation = connection_generation_;
            send_removal_notice(p_peer);
            if (generation != connection_generation_) {
                return;
            }
            presence_.remove(p_peer, steady_now_ns());
        }
    } else {
        // A client only stops taking the player's packets and sending it any.
        presence_.leave_room(p_peer);
    }
    // The host tells everyone else at once.
    settle_presence();
}

}  // namespace qop::godot_adapter
