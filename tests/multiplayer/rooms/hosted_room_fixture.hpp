#pragma once

// A hosted room played by real QOPMultiplayerPeer objects: each seat's peer
// joins through real TCP and UDP transports against the fake relays, on the
// data-plane road (a context Dictionary) or the bootstrap road (a scripted
// host bridge per seat), and is driven as the engine drives it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <godot_standin/multiplayer_driver.hpp>
#include <godot_standin/scene_multiplayer_model.hpp>

#include "peer_wire_bytes.hpp"
#include "support/fake_room_relays.hpp"
#include "support/manual_monotonic_clock.hpp"
#include "support/multiplayer_peer_host.hpp"
#include "support/scripted_host_bridge_pipe.hpp"

namespace qop::godot_adapter::testing {

enum class Road { DataPlane, Bootstrap };

using godot::MultiplayerPeer;
using godot_standin::ReceivedPacket;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Mode = MultiplayerPeer::TransferMode;
using Status = MultiplayerPeer::ConnectionStatus;

// Bytes that differ by size and seed, so a misplaced chunk shows.
Bytes pattern_bytes(std::size_t size, std::uint8_t seed);

class HostedRoom {
public:
    HostedRoom(Road road, qop::test::FakeRoomOptions options = {});

    bool start(std::string& error);

    // Starts the seat's peer on its road; OK or the road's error code.
    int64_t connect(std::uint8_t slot);
    // connect() for every seat, host first, then polls until everyone met.
    bool connect_all();
    // Every live seat's peer is connected, and the last word it gave the
    // engine about each other live seat is peer_connected. A seat killed
    // and not revived, or not joined yet, is not live.
    bool everyone_met() const;
    // Polls until everyone_met().
    bool meet_everyone();
    // start() and connect_all(): every seat ready to play.
    ::testing::AssertionResult start_playing();

    // Puts the engine's multiplayer API in front of each peer joined from now
    // on; the rounds then poll through it. The drivers still send raw puts.
    void use_scene_multiplayer() { scene_multiplayer_ = true; }
    godot_standin::SceneMultiplayerModel& model(std::uint8_t slot) { return *models_.at(slot); }

    QOPMultiplayerPeer* peer(std::uint8_t slot) { return peers_.at(slot); }
    godot_standin::MultiplayerDriver& driver(std::uint8_t slot) { return drivers_[slot]; }
    std::vector<ReceivedPacket>& received(std::uint8_t slot) { return received_[slot]; }
    const std::string& player_id(std::uint8_t slot) const { return relays_.seat(slot).player_id; }
    std::vector<std::uint8_t> slots() const;

    // Polls every seat's driver until `done` holds or the limit passes.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // Polls every seat a few times: lets what is under way settle.
    void pump_rounds(int rounds);
    // The seat is no longer polled, as if its game had stopped dead.
    void freeze(std::uint8_t slot) { frozen_.insert(slot); }

    // Churn, on the data-plane road (the bootstrap road fails the test).
    // The seat's game dies without a word: the relays drop its connections
    // and forget it, and its peer and model are never polled again. They stay
    // alive until the room ends, cut off: nothing they do later (the peer's
    // goodbye when it is freed) reaches anyone.
    void kill(std::uint8_t slot);
    // A fresh process in the seat, killed or not: a new peer connects with
    // the seat's context (with use_scene_multiplayer(), behind a new model
    // that has the seat's game handler). peer(), model() and driver() give
    // the new ones; the old ones are never polled again. The connect result.
    int64_t revive(std::uint8_t slot);
    // The seat's peer connects again after its session ended (a game
    // reconnecting, after a kick say), its model still assigned; the model
    // first gets one frame, in which the game hears the session end. The
    // connect result.
    int64_t reconnect(std::uint8_t slot);
    // The seat's game's own peer_connected handler, given the seat's model:
    // set on the model in use and on each one the seat gets later.
    using GameHandler = std::function<void(godot_standin::SceneMultiplayerModel&, int32_t)>;
    void on_peer_connected(std::uint8_t slot, GameHandler handler);
    bool pump_until_status(std::uint8_t slot, Status status);

    // What the seat wrote to the TCP relay, by envelope kind.
    std::size_t envelopes_from(std::uint8_t slot, std::uint8_t kind);
    // The nonce in the host's first announce.
    std::uint64_t host_nonce();

    // The room session pipe of a seat (bootstrap road).
    qop::test::ScriptedPipeServer& room_pipe(std::uint8_t slot) { return *room_pipes_.at(slot); }
    void push_room_event(std::uint8_t slot, int type, const std::string& player_id);

    MultiplayerPeerHost& host() { return host_; }
    qop::test::FakeRoomRelays& relays() { return relays_; }
    qop::test::ManualMonotonicClock& clock() { return *clock_; }
    MultiplayerPeerSeams seams_for(std::uint8_t slot);

private:
    int64_t connect_bootstrap(std::uint8_t slot, QOPMultiplayerPeer* peer);
    // Drives the seat's current peer: its driver, and a new model if asked.
    void adopt(std::uint8_t slot);
    bool churn_allowed(const char* what) const;
    bool live(std::uint8_t slot) const { return dead_.count(slot) == 0; }

    const Road road_;
    std::shared_ptr<qop::test::ManualMonotonicClock> clock_ =
        std::make_shared<qop::test::ManualMonotonicClock>();
    std::shared_ptr<qop::test::ManualMonotonicClock> pipe_clock_ =
        std::make_shared<qop::test::ManualMonotonicClock>();
    qop::test::ScriptedPipeNetwork pipes_{pipe_clock_};
    std::map<std::uint8_t, std::shared_ptr<qop::test::ScriptedPipeServer>> room_pipes_;
    qop::test::FakeRoomRelays relays_;
    MultiplayerPeerHost host_;
    std::map<std::uint8_t, QOPMultiplayerPeer*> peers_;
    std::map<std::uint8_t, godot_standin::MultiplayerDriver> drivers_;
    std::map<std::uint8_t, std::vector<ReceivedPacket>> received_;
    bool scene_multiplayer_ = false;
    std::set<std::uint8_t> frozen_;
    std::set<std::uint8_t> dead_;  // killed and not revived
    std::map<std::uint8_t, GameHandler> game_handlers_;
    // Declared after the host so that they leave the peers' signals first.
    std::map<std::uint8_t, std::unique_ptr<godot_standin::SceneMultiplayerModel>> models_;
    // The models of processes that were replaced, kept as their peers are.
    std::vector<std::unique_ptr<godot_standin::SceneMultiplayerModel>> retired_models_;
};

// Both roads, for parameterised room tests.
class RoomOnBothRoads : public ::testing::TestWithParam<Road> {};

std::string road_name(const ::testing::TestParamInfo<Road>& info);

}  // namespace qop::godot_adapter::testing
