/*
 * Runs a hosted room for tests: each seat gets a peer from the host, joins either straight from
 * the relays' context (data-plane road) or through scripted boot and room pipes (bootstrap road),
 * and is then polled round by round through its driver or, once scene multiplayer is on, through a
 * model. The per-slot maps peers_, drivers_, models_ and received_ share the slot as key, and
 * frozen_ and dead_ decide which seats are polled and which count as live. start() must succeed
 * before connect(), and kill(), revive() and reconnect() only work on the data-plane road.
 */
#include "hosted_room_fixture.hpp"

#include <algorithm>
#include <utility>

#include "support/host_bridge_wire.hpp"

namespace qop::godot_adapter::testing {

namespace wire = qop::test::wire;
using namespace std::chrono_literals;

namespace {

// Prefixes the name with the local named-pipe namespace, so "boot-2" and "room-2" become distinct
// pipe addresses in pipes_.
std::string pipe_path(const std::string& name) {
    return "\\\\.\\pipe\\" + name;
}

}  // namespace

// Each byte is seed + 31·i + i/512, cut to 8 bits; with seed 5, byte 0 is 5, byte 1 is 36, byte
// 256 is 5 again and byte 512 is 6, so each 512-byte block is shifted by one and a misplaced block
// shows.
Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
    }
    return bytes;
}

HostedRoom::HostedRoom(Road road, qop::test::FakeRoomOptions options)
    : road_(road), relays_(std::move(options)) {}

bool HostedRoom::start(std::string& error) {
    // Fails before starting the relays, so a room whose library did not load never opens relay
    // sockets.
    if (!host_.loaded()) {
        error = "the library did not load";
        return false;
    }
    return relays_.start(error);
}

std::vector<std::uint8_t> HostedRoom::slots() const {
    std::vector<std::uint8_t> slots;
    for (const qop::test::FakeRelayPlayer& seat : relays_.options().seats) {
        slots.push_back(seat.slot);
    }
    return slots;
}

// The slot is unused: every seat gets the same seams, sharing the room's clock, pipe network and
// pipe clock, with TCP and UDP transports built on the relay handshake deadline.
MultiplayerPeerSeams HostedRoom::seams_for(std::uint8_t) {
    MultiplayerPeerSeams seams = test_peer_seams(clock_);
    seams.pipe_connector = pipes_.connector();
    seams.pipe_clock = pipe_clock_;
    seams.connect.make_reliable = [] {
        return qop::network::make_tcp_transport(qop::network::kRelayHandshakeDeadline,
                                                qop::network::SendPolicy::WriteThroughWhenIdle);
    };
    seams.connect.make_unreliable = [] {
        return qop::network::make_udp_transport(qop::network::kRelayHandshakeDeadline,
                                                qop::network::SendPolicy::WriteThroughWhenIdle);
    };
    return seams;
}

int64_t HostedRoom::connect(std::uint8_t slot) {
    // A seat's peer is created once and reused by later connect() calls; only revive() replaces
    // it.
    if (peers_.count(slot) == 0) {
        peers_[slot] = host_.new_peer(seams_for(slot));
    }
    QOPMultiplayerPeer* peer = peers_[slot];
    const int64_t result =
        road_ == Road::DataPlane
            ? host_.connect_data_plane(peer, relays_.context_for(player_id(slot)))
            : connect_bootstrap(slot, peer);
    // Only a peer whose connect call returned OK gets a driver (and model), so a failed seat is
    // never polled.
    if (result == godot::OK) {
        adopt(slot);
    }
    return result;
}

// Scripts the host bridge before connecting: the boot pipe answers the first frame with a redeemed
// ticket naming this seat's room pipe; the room pipe answers its first frame with a snapshot
// listing every seat plus an attach, and its second with a data-plane reply carrying the relay
// descriptor for this seat's token.
int64_t HostedRoom::connect_bootstrap(std::uint8_t slot, QOPMultiplayerPeer* peer) {
    const std::string& player = player_id(slot);
    const std::string suffix = std::to_string(slot);
    auto boot = std::make_shared<qop::test::ScriptedPipeServer>(pipe_clock_);
    auto room = std::make_shared<qop::test::ScriptedPipeServer>(pipe_clock_);
    pipes_.add(pipe_path("boot-" + suffix), boot);
    pipes_.add(pipe_path("room-" + suffix), room);
    // Kept so tests can push room events or hang up on this seat's room pipe later.
    room_pipes_[slot] = room;
    boot->reply_after_frame(1, wire::framed(wire::redeemed(
                                   "room-1", player, pipe_path("room-" + suffix), "room-secret")));
    wire::session::SessionServerMessage snapshot = wire::snapshot(player_id(1), {});
    for (const qop::test::FakeRelayPlayer& seat : relays_.options().seats) {
        auto* entry = snapshot.mutable_room_snapshot()->mutable_room()->add_players();
        entry->set_id(seat.player_id);
        entry->set_name("Name of " + seat.player_id);
    }
    room->reply_after_frame(1, wire::framed(snapshot) + wire::framed(wire::attached()));
    const std::string descriptor = relays_.descriptor_json(relays_.seat(slot).token);
    room->reply_after_frame(
        2, wire::framed(wire::data_plane("godot-data-plane", true, "", &descriptor)));
    return host_.connect_bootstrap(
        peer, bootstrap_context("ticket-" + suffix, "boot-" + suffix, "boot-secret"));
}

// Called only after a successful connect or revive: the driver always follows the current peer,
// while a model is made only if use_scene_multiplayer() was called first.
void HostedRoom::adopt(std::uint8_t slot) {
    QOPMultiplayerPeer* peer = peers_.at(slot);
    drivers_[slot].assign(peer);
    if (!scene_multiplayer_) {
        return;
    }
    models_[slot] = std::make_unique<godot_standin::SceneMultiplayerModel>();
    models_[slot]->assign(peer);
    const auto handler = game_handlers_.find(slot);
    // Reapplies a handler registered earlier, so a model made by revive() still reaches the seat's
    // game.
    if (handler != game_handlers_.end()) {
        on_peer_connected(slot, handler->second);
    }
}

void HostedRoom::on_peer_connected(std::uint8_t slot, GameHandler handler) {
    // Stored first so a model created later gets it through adopt(); with no model yet, storing is
    // all that happens.
    game_handlers_[slot] = handler;
    const auto model = models_.find(slot);
    if (model == models_.end()) {
        return;
    }
    godot_standin::SceneMultiplayerModel* current = model->second.get();
    // The lambda keeps a raw model pointer; revive() moves replaced models into retired_models_
    // rather than freeing them.
    current->on_peer_connected([current, handler](int32_t id) { handler(*current, id); });
}

bool HostedRoom::churn_allowed(const char* what) const {
    if (road_ != Road::DataPlane) {
        // A non-fatal failure: the test goes on, and callers skip the churn.
        ADD_FAILURE() << what << " is built for the data-plane road only";
        return false;
    }
    return true;
}

void HostedRoom::kill(std::uint8_t slot) {
    if (!churn_allowed("kill()")) {
        return;
    }
    // Its sockets are left open on its side, as the process's would be until
    // the system closes them; the relays no longer hear them.
    relays_.tcp().drop(slot);
    relays_.udp().forget(player_id(slot));
    // Frozen stops polling; dead removes the seat from everyone_met().
    frozen_.insert(slot);
    dead_.insert(slot);
}

int64_t HostedRoom::revive(std::uint8_t slot) {
    if (!churn_allowed("revive()")) {
        return godot::ERR_UNAVAILABLE;
    }
    // The old peer is left frozen: only the current peer of a seat is polled.
    peers_[slot] = host_.new_peer(seams_for(slot));
    const auto old_model = models_.find(slot);
    if (old_model != models_.end()) {
        retired_models_.push_back(std::move(old_model->second));
        models_.erase(old_model);
    }
    const int64_t result =
        host_.connect_data_plane(peers_[slot], relays_.context_for(player_id(slot)));
    if (result == godot::OK) {
        adopt(slot);
        frozen_.erase(slot);
        dead_.erase(slot);
    } else {
        // On failure the seat stays unpolled, and a killed seat stays dead.
        frozen_.insert(slot);
    }
    return result;
}

int64_t HostedRoom::reconnect(std::uint8_t slot) {
    if (!churn_allowed("reconnect()")) {
        return godot::ERR_UNAVAILABLE;
    }
    if (dead_.count(slot) != 0) {
        ADD_FAILURE() << "slot " << int(slot) << " was killed: revive() it";
        return godot::ERR_UNAVAILABLE;
    }
    QOPMultiplayerPeer* peer = peers_.at(slot);
    const auto model = models_.find(slot);
    // One poll lets the game observe the end of the session before the same peer connects again;
    // skipped when no model or the peer is not disconnected.
    if (model != models_.end() &&
        peer->_get_connection_status() == MultiplayerPeer::CONNECTION_DISCONNECTED) {
        model->second->poll();
    }
    const int64_t result = host_.connect_data_plane(peer, relays_.context_for(player_id(slot)));
    if (result == godot::OK) {
        // The driver is reassigned but the model is kept, so the game's handlers stay attached.
        drivers_[slot].assign(peer);
        frozen_.erase(slot);
    }
    return result;
}

bool HostedRoom::connect_all() {
    for (const std::uint8_t slot : slots()) {
        if (connect(slot) != godot::OK) {
            return false;
        }
    }
    return meet_everyone();
}

bool HostedRoom::everyone_met() const {
    // Walks peers_, so seats never connected are neither checked nor expected to be met.
    for (const auto& [slot, peer] : peers_) {
        if (!live(slot)) {
            continue;
        }
        if (peer->_get_connection_status() != MultiplayerPeer::CONNECTION_CONNECTED) {
            return false;
        }
        const std::vector<std::string> told = host_.signals_of(peer);
        // Seats that never joined are nobody to meet.
        for (const auto& seat : peers_) {
            const std::uint8_t other = seat.first;
            if (other == slot || !live(other)) {
                continue;
            }
            const std::string met = "peer_connected(" + std::to_string(other) + ")";
            const std::string left = "peer_disconnected(" + std::to_string(other) + ")";
            // Searches from the end for the latest signal about that seat: with told =
            // [peer_connected(2), peer_disconnected(2)] the last is a leave, so not met.
            const auto last = std::find_if(told.rbegin(), told.rend(), [&](const std::string& s) {
                return s == met || s == left;
            });
            if (last == told.rend() || *last == left) {
                return false;
            }
        }
    }
    return true;
}

bool HostedRoom::meet_everyone() {
    return pump_until([&] { return everyone_met(); });
}

::testing::AssertionResult HostedRoom::start_playing() {
    std::string error;
    if (!start(error)) {
        return ::testing::AssertionFailure() << error;
    }
    if (!connect_all()) {
        return ::testing::AssertionFailure() << "not every seat met every other";
    }
    return ::testing::AssertionSuccess();
}

bool HostedRoom::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Wall-clock time, not the room's manual clocks; done() is checked before each round, so an
    // already true condition costs no polling.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        pump_rounds(1);
    }
    return true;
}

void HostedRoom::pump_rounds(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (auto& [slot, driver] : drivers_) {
            // Frozen seats are skipped entirely, so neither their model nor their driver drains
            // packets.
            if (frozen_.count(slot) != 0) {
                continue;
            }
            const auto model = models_.find(slot);
            for (ReceivedPacket& packet :
                 model != models_.end() ? model->second->poll() : driver.poll()) {
                received_[slot].push_back(std::move(packet));
            }
        }
        std::this_thread::yield();
    }
}

bool HostedRoom::pump_until_status(std::uint8_t slot, Status status) {
    return pump_until([&] { return peer(slot)->_get_connection_status() == status; });
}

std::size_t HostedRoom::envelopes_from(std::uint8_t slot, std::uint8_t kind) {
    return envelopes_of_kind(relays_.tcp().frames_from(slot), kind).size();
}

std::uint64_t HostedRoom::host_nonce() {
    // Reads the first announce in slot 1's TCP frames; at(0) throws if the host has announced
    // nothing yet.
    return announced_nonce(announces(relays_.tcp().frames_from(1)).at(0));
}

void HostedRoom::push_room_event(std::uint8_t slot, int type, const std::string& player_id) {
    // The display name follows the same "Name of" form used in the bootstrap snapshot.
    room_pipe(slot).push(wire::framed(wire::room_event(type, player_id, "Name of " + player_id)));
}

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
    // Gives parameterised tests readable names per road.
    return info.param == Road::DataPlane ? "DataPlane" : "Bootstrap";
}

}  // namespace qop::godot_adapter::testing
