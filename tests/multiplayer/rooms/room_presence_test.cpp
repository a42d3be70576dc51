// Who is in the room is who can be reached, as a game sees it through the
// model of the engine's multiplayer API: players are reported when packets
// put for them arrive, departures of every kind are heard, and nothing the
// game puts for a reported player is lost.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hosted_room_fixture.hpp"
#include "support/test_waits.hpp"

namespace qop::godot_adapter::testing {
namespace {

using namespace std::chrono_literals;
using godot_standin::SceneMultiplayerModel;

enum class Departure { Kick, ClientCloses, HostCloses, ClientDies, HostDies };

struct Row {
    const char* name;
    std::size_t players;
    bool host_first;
    Departure departure;
};

template <typename Id>
std::size_t count(const std::vector<Id>& ids, Id id) {
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

// Lets what is on the wire arrive: every seat polls for `span` of wall time.
void settle(HostedRoom& room, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    room.pump_until([&] { return std::chrono::steady_clock::now() > until; });
}

// How often `model` was handed `bytes` from `sender`.
std::size_t heard(SceneMultiplayerModel& model, int32_t sender, const Bytes& bytes) {
    std::size_t times = 0;
    for (const godot_standin::SceneSignal& signal : model.signals()) {
        times += signal.name == "peer_packet" && signal.id == sender && signal.bytes == bytes;
    }
    return times;
}

// Every game greets each player it is told of, from its peer_connected
// handler, and only once: the host with {'h', id}, a client with {'c', self, id}.
void greet_on_arrival(HostedRoom& room, std::uint8_t slot) {
    SceneMultiplayerModel& model = room.model(slot);
    model.on_peer_connected([&model, slot](int32_t id) {
        const Bytes greeting =
            slot == 1 ? Bytes{'h', std::uint8_t(id)} : Bytes{'c', slot, std::uint8_t(id)};
        EXPECT_EQ(model.send_bytes(greeting, id), godot::OK);
    });
}

TEST(RoomPresence, PlayersAreReportedWhenReachableAndGoneWhenTheyGo) {
    const Row rows[] = {
        {"host first, a kick", 3, true, Departure::Kick},
        {"host first, a client closes", 4, true, Departure::ClientCloses},
        {"host first, a client dies", 4, true, Departure::ClientDies},
        {"clients first, the host closes", 3, false, Departure::HostCloses},
        {"clients first, a kick", 4, false, Departure::Kick},
        {"clients first, the host dies", 3, false, Departure::HostDies},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qop::test::FakeRoomOptions options;
        if (row.players == 4) {
            options.seats.push_back({"tok-four", "player-four", 4});
        }
        HostedRoom room(Road::DataPlane, options);
        room.use_scene_multiplayer();
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        std::vector<std::uint8_t> clients = room.slots();
        clients.erase(clients.begin());

        // The late ones come seconds after the first.
        std::vector<std::uint8_t> order = clients;
        order.insert(row.host_first ? order.begin() : order.end(), 1);
        for (const std::uint8_t slot : order) {
            ASSERT_EQ(room.connect(slot), godot::OK);
            greet_on_arrival(room, slot);
            room.pump_rounds(5);
            room.clock().advance(2s);
        }
        ASSERT_TRUE(room.meet_everyone());
        // What each player put for another as it was told of it.
        const auto greeting = [](std::uint8_t from, std::uint8_t to) {
            return from == 1 ? Bytes{'h', to} : Bytes{'c', from, to};
        };
        const auto all_greeted = [&] {
            for (const std::uint8_t to : room.slots()) {
                for (const std::uint8_t from : room.slots()) {
                    if (from != to && heard(room.model(to), from, greeting(from, to)) == 0) {
                        return false;
                    }
                }
            }
            return true;
        };
        EXPECT_TRUE(room.pump_until(all_greeted));
        room.pump_rounds(5);
        for (const std::uint8_t slot : room.slots()) {
            SCOPED_TRACE("slot " + std::to_string(slot));
            SceneMultiplayerModel& model = room.model(slot);
            const std::vector<int32_t> connected = model.ids_of("peer_connected");
            EXPECT_EQ(connected.size(), room.slots().size() - 1);
            EXPECT_EQ(model.count_of("connected_to_server"), slot == 1 ? 0u : 1u);
            for (const std::uint8_t other : room.slots()) {
                if (other == slot) {
                    continue;
                }
                EXPECT_EQ(count(connected, int32_t{other}), 1u) << "from " << int(other);
                EXPECT_EQ(heard(model, other, greeting(other, slot)), 1u) << "from " << int(other);
            }
        }
        // Unreliable packets beyond one datagram arrive whole.
        const Bytes big = pattern_bytes(65536, 3);
        const Bytes four_k = pattern_bytes(4096, 4);
        ASSERT_EQ(room.model(2).send_bytes(big, 1, Mode::TRANSFER_MODE_UNRELIABLE), godot::OK);
        ASSERT_EQ(room.model(1).send_bytes(four_k, 3, Mode::TRANSFER_MODE_UNRELIABLE), godot::OK);
        ASSERT_TRUE(room.pump_until([&] {
            return heard(room.model(1), 2, big) == 1 && heard(room.model(3), 1, four_k) == 1;
        }));
        EXPECT_THAT(room.host().engine().errors(), IsEmpty());

        // The departure, and who must hear of it.
        const std::uint8_t leaver =
            row.departure == Departure::HostCloses || row.departure == Departure::HostDies
                ? 1
                : clients.back();
        switch (row.departure) {
            case Departure::Kick:
                room.peer(1)->_disconnect_peer(leaver, false);
                break;
            case Departure::ClientCloses:
            case Departure::HostCloses:
                room.peer(leaver)->_close();
                room.freeze(leaver);
                break;
            case Departure::ClientDies:
            case Departure::HostDies:
                room.freeze(leaver);
                break;
        }
        const bool dies =
            row.departure == Departure::ClientDies || row.departure == Departure::HostDies;
        const auto everyone_heard = [&] {
            for (const std::uint8_t slot : room.slots()) {
                if (slot == leaver) {
                    continue;
                }
                SceneMultiplayerModel& model = room.model(slot);
                const bool told =
                    leaver == 1 ? model.count_of("server_disconnected") == 1
                                : count(model.ids_of("peer_disconnected"), int32_t{leaver}) == 1;
                if (!told) {
                    return false;
                }
            }
            return true;
        };
        if (dies) {
            // A second at a time; nobody is dropped before about three
            // announce periods of silence, everyone soon after.
            // Its last word came at most an announce period before it died.
            int seconds = 0;
            while (!everyone_heard() && seconds < 20) {
                room.clock().advance(1s);
                ++seconds;
                settle(room, 30ms);
            }
            EXPECT_GE(seconds, 10);
            EXPECT_LE(seconds, 16);
        } else {
            // Within a second of wall time, the room's clock standing still.
            EXPECT_TRUE(room.pump_until(everyone_heard, 1000ms));
        }
        if (leaver == 1) {
            for (const std::uint8_t slot : clients) {
                EXPECT_EQ(
                    room.host().last_error(room.peer(slot)),
                    dies ? "Room host is not answering" : "Disconnected by multiplayer server");
            }
        } else {
            // The others carry on, and no longer reach the one who left.
            for (const std::uint8_t slot : room.slots()) {
                if (slot != leaver) {
                    EXPECT_EQ(room.peer(slot)->_get_connection_status(),
                              MultiplayerPeer::CONNECTION_CONNECTED);
                    EXPECT_EQ(room.driver(slot).send(leaver, Mode::TRANSFER_MODE_RELIABLE, 0, {1}),
                              godot::ERR_INVALID_PARAMETER);
                }
            }
        }
    }
}

// A full reliable queue when an announce and a removal are due keeps the
// session; both go out, ahead of game data, once there is room.
TEST(RoomPresence, AFullQueueDelaysControlFramesAndEndsNothing) {
    HostedRoom room(Road::DataPlane);
    ASSERT_TRUE(room.start_playing());
    room.relays().tcp().pause_reading(1);
    // Large packets fill the socket and the queue, the smallest its last room.
    for (const std::size_t size : {32000, 1}) {
        godot::Error put = godot::OK;
        for (int i = 0; i < 5000 && put == godot::OK; ++i) {
            put = room.driver(1).send(2, Mode::TRANSFER_MODE_RELIABLE, 0, pattern_bytes(size, 9));
        }
        ASSERT_EQ(put, godot::ERR_BUSY);
    }
    room.clock().advance(5s);  // an announce is due
    room.pump_rounds(3);
    room.peer(1)->_disconnect_peer(3, false);
    room.pump_rounds(3);
    EXPECT_EQ(room.peer(1)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    EXPECT_EQ(room.host().last_error(room.peer(1)), "");
    EXPECT_EQ(room.peer(3)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);

    room.relays().tcp().resume_reading(1);
    ASSERT_TRUE(room.pump_until_status(3, MultiplayerPeer::CONNECTION_DISCONNECTED));
    EXPECT_EQ(room.host().last_error(room.peer(3)), "Disconnected by multiplayer server");
    ASSERT_TRUE(room.pump_until([&] {
        return count(room.host().signalled(room.peer(2), "peer_disconnected"), int64_t{3}) == 1;
    }));
    EXPECT_EQ(room.peer(1)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    EXPECT_EQ(room.peer(2)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
}

// A player whose game died, once the room heard it gone, comes back in its
// seat as a new process: everyone meets it again and the games' greetings,
// named by path to a peer that has not confirmed it, reach it.
TEST(RoomPresence, APlayerHeardGoneComesBackAsANewProcess) {
    HostedRoom room(Road::DataPlane);
    room.use_scene_multiplayer();
    for (const std::uint8_t slot : room.slots()) {
        room.on_peer_connected(slot, [slot](SceneMultiplayerModel& model, int32_t id) {
            EXPECT_EQ(model.rpc(id, "/root/Game", {slot}), godot::OK);
        });
    }
    ASSERT_TRUE(room.start_playing());
    room.kill(3);
    const auto gone_for = [&](std::uint8_t slot) {
        return count(room.model(slot).ids_of("peer_disconnected"), int32_t{3}) == 1;
    };
    for (int seconds = 0; seconds < 20 && !(gone_for(1) && gone_for(2)); ++seconds) {
        room.clock().advance(1s);
        settle(room, 30ms);
    }
    ASSERT_TRUE(gone_for(1) && gone_for(2));

    ASSERT_EQ(room.revive(3), godot::OK);
    ASSERT_TRUE(room.meet_everyone());
    const auto greeted_again = [&] {
        const std::vector<int32_t> callers = room.model(3).ids_of("rpc");
        return count(room.model(1).ids_of("peer_connected"), int32_t{3}) == 2 &&
               count(callers, int32_t{1}) == 1 && count(callers, int32_t{2}) == 1;
    };
    EXPECT_TRUE(room.pump_until(greeted_again));
    EXPECT_THAT(room.host().engine().errors(), IsEmpty());
}

}  // namespace
}  // namespace qop::godot_adapter::testing
