// Who is in the room is who can be reached, as a game sees it through the
// model of the engine's multiplayer API: players are reported when packets
// put for them arrive, departures of every kind are heard, and nothing the
// game puts for a reported player is lost.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "godot_adapter/godot_string_conversion.hpp"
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

// What a game was told, peer by peer: "+" connected, "-" gone, and of its
// own session (key 0) "C" connected_to_server, "S" server_disconnected and
// "F" connection_failed.
using Story = std::map<int32_t, std::string>;
Story story_of(const SceneMultiplayerModel& model) {
    Story told;
    for (const godot_standin::SceneSignal& signal : model.signals()) {
        if (signal.name == "peer_connected" || signal.name == "peer_disconnected") {
            told[signal.id] += signal.name == "peer_connected" ? "+" : "-";
        } else if (signal.name == "connected_to_server") {
            told[0] += "C";
        } else if (signal.name == "server_disconnected") {
            told[0] += "S";
        } else if (signal.name == "connection_failed") {
            told[0] += "F";
        }
    }
    return told;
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
// A client is connected only once the host lists it: one whose host keeps
// announcing without it fails to connect, and says why.
TEST(RoomPresence, AClientTheHostNeverListsFailsToConnect) {
    HostedRoom room(Road::DataPlane);
    std::string error;
    ASSERT_TRUE(room.start(error)) << error;
    ASSERT_EQ(room.connect(2), godot::OK);
    ASSERT_TRUE(room.relays().tcp().wait_for_players(1, 10s));
    // A host, by hand, that lists itself alone, numbered from 1.
    HandFrame announce = hand_session_announce(1, 2, 0xA11CE);
    put_be(announce.chunk, 0x1, 8);
    put_be(announce.chunk, 1, 4);
    put_be(announce.chunk, 0x7070, 8);
    int seconds = 0;
    for (;
         seconds < 20 && room.peer(2)->_get_connection_status() != Status::CONNECTION_DISCONNECTED;
         ++seconds) {
        room.relays().tcp().send_frame(2, hand_envelope(announce));
        room.clock().advance(1s);
        settle(room, 20ms);
        EXPECT_NE(room.peer(2)->_get_connection_status(), Status::CONNECTION_CONNECTED);
    }
    // Fifteen seconds from the connection's completion, in the first of them.
    EXPECT_GE(seconds, 15);
    EXPECT_LE(seconds, 16);
    EXPECT_EQ(room.host().last_error(room.peer(2)), "Room host has not admitted this player");
}

// What a game's handlers do inside the peer's poll shapes what follows in the
// same batch, and the time they take counts as nobody's silence.
TEST(RoomPresence, HandlersShapeWhatFollows) {
    struct Row {
        const char* name;
        std::uint8_t slot;  // whose handler
        std::function<void(HostedRoom&, SceneMultiplayerModel&, int32_t)> handler;
        Story story;  // of the handler's seat: "+" connected, "-" gone
    };
    const auto on_host = [](std::function<void(HostedRoom&)> act) {
        return [act](HostedRoom& room, SceneMultiplayerModel&, int32_t id) {
            if (id == 1) {
                act(room);
            }
        };
    };
    const Row rows[] = {
        {"a client's handler removes slot 2 as it meets the host",
         3,
         on_host([](HostedRoom& room) { room.peer(3)->_disconnect_peer(2, false); }),
         {{1, "+"}}},
        {"a client's handler fails the connection as it meets the host",
         3,
         on_host([](HostedRoom& room) {
             room.host().call(room.peer(3), "fail_connection", {to_godot_string("Quit")});
         }),
         {{1, "+-"}}},
        {"the host's handler loads a level for 16 s",
         1,
         [](HostedRoom& room, SceneMultiplayerModel&, int32_t id) {
             if (id == 3) {
                 room.clock().advance(16s);
             }
         },
         {{2, "+"}, {3, "+"}}},
        {"a client's connected_to_server handler runs 16 s",
         3,
         on_host([](HostedRoom& room) { room.clock().advance(16s); }),
         {{1, "+"}, {2, "+"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostedRoom room(Road::DataPlane);
        room.use_scene_multiplayer();
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        HostedRoom* at = &room;
        room.on_peer_connected(row.slot, [at, &row](SceneMultiplayerModel& model, int32_t id) {
            row.handler(*at, model, id);
        });
        // Slot 3 comes last, to a room where everyone else has met.
        ASSERT_EQ(room.connect(1), godot::OK);
        ASSERT_EQ(room.connect(2), godot::OK);
        ASSERT_TRUE(room.meet_everyone());
        ASSERT_EQ(room.connect(3), godot::OK);
        // Long enough for everyone to meet, and for a wrong silence to tell.
        for (int second = 0; second < 20; ++second) {
            room.clock().advance(1s);
            settle(room, 20ms);
        }
        Story story = story_of(room.model(row.slot));
        story.erase(0);  // the peers only
        EXPECT_EQ(story, row.story);
        // The engine drops a peer_disconnected for a peer it never admitted;
        // the peer must not send one.
        std::vector<int64_t> gone;
        for (const auto& [id, told] : row.story) {
            if (told.find('-') != std::string::npos) {
                gone.push_back(id);
            }
        }
        EXPECT_EQ(room.host().signalled(room.peer(row.slot), "peer_disconnected"), gone);
        EXPECT_THAT(room.host().engine().errors(), IsEmpty());
    }
}

// What a player sent just before it left, read in the same poll as its
// goodbye, never reaches the game after its peer_disconnected.
TEST(RoomPresence, NothingOfAPlayerReachesTheGameAfterItIsReportedGone) {
    HostedRoom room(Road::DataPlane);
    room.use_scene_multiplayer();
    ASSERT_TRUE(room.start_playing());
    room.freeze(1);
    const std::size_t routed = room.relays().tcp().frames_routed_to(1).size();
    ASSERT_EQ(room.model(3).send_bytes({7}, 1), godot::OK);
    room.peer(3)->_close();
    room.freeze(3);
    ASSERT_TRUE(qop::test::wait_until(
        [&] { return room.relays().tcp().frames_routed_to(1).size() >= routed + 2; }));
    ASSERT_TRUE(room.relays().tcp().wait_until_written(1, 2000ms));
    room.model(1).poll();
    EXPECT_EQ(count(room.model(1).ids_of("peer_disconnected"), int32_t{3}), 1u);
    EXPECT_EQ(heard(room.model(1), 3, {7}), 0u);
    EXPECT_THAT(room.host().engine().errors(), IsEmpty());
}

// ---- churn: connections come and go while every game talks every frame

// What every game sends, frame after frame, to everyone it was told of: the
// host a reliable and an unreliable call, each client a reliable one. Each
// call's arguments say who sent it: the slot, which of its connections, and
// the call's number.
class TalkingRoom {
public:
    explicit TalkingRoom(HostedRoom& room) : room_(room) {}

    // One engine frame of the room's clock.
    void frame() {
        room_.clock().advance(50ms);
        for (const std::uint8_t slot : room_.slots()) {
            if (talking_.count(slot) != 0 &&
                room_.peer(slot)->_get_connection_status() == Status::CONNECTION_CONNECTED) {
                talk(slot);
            }
        }
        room_.pump_rounds(1);
        // A game whose session ended joins again.
        for (const std::uint8_t slot : reconnecting_) {
            if (room_.peer(slot)->_get_connection_status() == Status::CONNECTION_DISCONNECTED) {
                ASSERT_EQ(room_.reconnect(slot), godot::OK);
                ++connection_[slot];
            }
        }
    }
    void frames(std::chrono::milliseconds span) {
        for (auto left = span; left > 0ms; left -= 50ms) {
            frame();
        }
    }
    void start_talking(std::uint8_t slot) {
        talking_.insert(slot);
        connection_.emplace(slot, 0);
    }
    void reconnect_when_ended(std::uint8_t slot) { reconnecting_.insert(slot); }
    void revive(std::uint8_t slot) {
        ASSERT_EQ(room_.revive(slot), godot::OK);
        ++connection_[slot];
    }

    // Every reliable call a live connection put for another live connection
    // after its game was last told of it, in order, once; nothing from an
    // earlier connection after the game was told of the later one; the host's
    // unreliable calls at most once each.
    bool all_arrived() const {
        for (const std::uint8_t from : room_.slots()) {
            for (const std::uint8_t to : room_.slots()) {
                if (from != to && talking_.count(from) != 0 &&
                    arrived(from, to, kReliable) != owed(from, to)) {
                    return false;
                }
            }
        }
        return true;
    }
    void expect_all_arrived() const {
        for (const std::uint8_t from : room_.slots()) {
            for (const std::uint8_t to : room_.slots()) {
                if (from == to || talking_.count(from) == 0) {
                    continue;
                }
                SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(to));
                EXPECT_EQ(arrived(from, to, kReliable), owed(from, to));
                const std::vector<std::uint32_t> sync = arrived(from, to, kUnreliable);
                EXPECT_TRUE(std::set<std::uint32_t>(sync.begin(), sync.end()).size() ==
                            sync.size());
                EXPECT_TRUE(nothing_stale(from, to));
            }
        }
    }

private:
    static constexpr bool kReliable = true;
    static constexpr bool kUnreliable = false;
    struct Put {
        std::uint32_t number = 0;
        std::size_t told_before = 0;  // signals the sender's game had then
    };
    static std::string node_of(std::uint8_t slot, bool reliable) {
        return "/root/Game/Player" + std::to_string(slot) + (reliable ? "" : "/Sync");
    }
    static std::uint32_t number_of(const Bytes& args) {
        return std::uint32_t(args[2]) << 8 | args[3];
    }

    void talk(std::uint8_t slot) {
        godot_standin::SceneMultiplayerModel& model = room_.model(slot);
        const std::uint32_t number = ++numbers_[slot];
        const Bytes args = {slot, std::uint8_t(connection_[slot]), std::uint8_t(number >> 8),
                            std::uint8_t(number)};
        for (const int32_t to : model.admitted()) {
            puts_[{slot, connection_[slot]}][to].push_back({number, model.signals().size()});
        }
        EXPECT_EQ(model.rpc(0, node_of(slot, kReliable), args), godot::OK);
        if (slot == 1) {
            EXPECT_EQ(
                model.rpc(0, node_of(slot, kUnreliable), args, Mode::TRANSFER_MODE_UNRELIABLE),
                godot::OK);
        }
    }
    // Where in `slot`'s signals its game was last told that `peer` connected.
    std::size_t last_told_of(std::uint8_t slot, int32_t peer) const {
        const std::vector<godot_standin::SceneSignal>& told = room_.model(slot).signals();
        for (std::size_t i = told.size(); i > 0; --i) {
            if (told[i - 1].name == "peer_connected" && told[i - 1].id == peer) {
                return i - 1;
            }
        }
        return told.size();
    }
    std::vector<std::uint32_t> owed(std::uint8_t from, std::uint8_t to) const {
        std::vector<std::uint32_t> numbers;
        const auto sender = puts_.find({from, connection_.at(from)});
        if (sender == puts_.end() || sender->second.count(to) == 0) {
            return numbers;
        }
        const std::size_t told_at = last_told_of(from, to);
        for (const Put& put : sender->second.at(to)) {
            if (put.told_before > told_at) {
                numbers.push_back(put.number);
            }
        }
        return numbers;
    }
    std::vector<std::uint32_t> arrived(std::uint8_t from, std::uint8_t to, bool reliable) const {
        // Since the receiving game was last told of the sender.
        std::vector<std::uint32_t> numbers;
        const std::vector<godot_standin::SceneSignal>& told = room_.model(to).signals();
        for (std::size_t i = last_told_of(to, from); i < told.size(); ++i) {
            const godot_standin::SceneSignal& signal = told[i];
            if (signal.name == "rpc" && signal.id == from &&
                signal.node == node_of(from, reliable) && signal.bytes.size() == 4 &&
                signal.bytes[1] == std::uint8_t(connection_.at(from))) {
                numbers.push_back(number_of(signal.bytes));
            }
        }
        return numbers;
    }
    bool nothing_stale(std::uint8_t from, std::uint8_t to) const {
        const std::vector<godot_standin::SceneSignal>& told = room_.model(to).signals();
        for (std::size_t i = last_told_of(to, from); i < told.size(); ++i) {
            if (told[i].name == "rpc" && told[i].id == from &&
                told[i].bytes.at(1) != std::uint8_t(connection_.at(from))) {
                return false;
            }
        }
        return true;
    }

    HostedRoom& room_;
    std::set<std::uint8_t> talking_;
    std::set<std::uint8_t> reconnecting_;
    std::map<std::uint8_t, int> connection_;
    std::map<std::uint8_t, std::uint32_t> numbers_;
    std::map<std::pair<std::uint8_t, int>, std::map<int32_t, std::vector<Put>>> puts_;
};

enum class Churn { ClientReturns, HostReturns, KickedClientReturns, LateJoiner };

TEST(RoomPresence, ConnectionsComeAndGoWhileEveryoneTalks) {
    struct Row {
        const char* name;
        Churn churn;
        std::chrono::milliseconds away;
        std::map<std::uint8_t, Story> stories;
    };
    const Story returned_client = {{0, "C"}, {1, "+"}, {2, "+"}};
    const Story ended_client = {{0, "CSC"}, {1, "+-+"}, {2, "+-+"}};
    // Slot 3 went and came back: the others hear it leave, then join.
    const std::map<std::uint8_t, Story> three_is_back = {
        {1, {{2, "+"}, {3, "+-+"}}}, {2, {{0, "C"}, {1, "+"}, {3, "+-+"}}}, {3, returned_client}};
    const Row rows[] = {
        {"a client dies and is back at once", Churn::ClientReturns, 0ms, three_is_back},
        {"a client dies and is back in a second", Churn::ClientReturns, 1s, three_is_back},
        {"a client dies and is back just before it would be taken as gone", Churn::ClientReturns,
         14s, three_is_back},
        {"a client dies and is back after it was taken as gone", Churn::ClientReturns, 20s,
         three_is_back},
        {"the host dies and is back in a second",
         Churn::HostReturns,
         1s,
         {{1, {{2, "+"}, {3, "+"}}}, {2, {{0, "CSC"}, {1, "+-+"}, {3, "+-+"}}}, {3, ended_client}}},
        {"the host kicks a client, which joins again",
         Churn::KickedClientReturns,
         0ms,
         {{1, {{2, "+"}, {3, "+-+"}}}, {2, {{0, "C"}, {1, "+"}, {3, "+-+"}}}, {3, ended_client}}},
        {"a fourth player joins late",
         Churn::LateJoiner,
         0ms,
         {{1, {{2, "+"}, {3, "+"}, {4, "+"}}},
          {2, {{0, "C"}, {1, "+"}, {3, "+"}, {4, "+"}}},
          {3, {{0, "C"}, {1, "+"}, {2, "+"}, {4, "+"}}},
          {4, {{0, "C"}, {1, "+"}, {2, "+"}, {3, "+"}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qop::test::FakeRoomOptions options;
        const bool late_joiner = row.churn == Churn::LateJoiner;
        if (late_joiner) {
            options.seats.push_back({"tok-four", "player-four", 4});
        }
        HostedRoom room(Road::DataPlane, options);
        room.use_scene_multiplayer();
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        TalkingRoom talk(room);
        for (const std::uint8_t slot : room.slots()) {
            if (slot != 4) {
                ASSERT_EQ(room.connect(slot), godot::OK);
                talk.start_talking(slot);
            }
        }
        ASSERT_TRUE(room.pump_until([&] {
            talk.frame();
            return room.everyone_met();
        }));
        talk.frames(1s);

        switch (row.churn) {
            case Churn::ClientReturns:
                room.kill(3);
                talk.frames(row.away);
                talk.revive(3);
                break;
            case Churn::HostReturns:
                talk.reconnect_when_ended(2);
                talk.reconnect_when_ended(3);
                room.kill(1);
                talk.frames(row.away);
                talk.revive(1);
                break;
            case Churn::KickedClientReturns:
                talk.reconnect_when_ended(3);
                room.peer(1)->_disconnect_peer(3, false);
                break;
            case Churn::LateJoiner:
                ASSERT_EQ(room.connect(4), godot::OK);
                talk.start_talking(4);
                break;
        }
        ASSERT_TRUE(room.pump_until([&] {
            talk.frame();
            return room.everyone_met();
        }));
        talk.frames(1s);
        // What is on its way arrives; nobody talks meanwhile.
        ASSERT_TRUE(room.pump_until([&] { return talk.all_arrived(); }, 10s));
        room.pump_rounds(10);
        talk.expect_all_arrived();
        for (const auto& [slot, story] : row.stories) {
            EXPECT_EQ(story_of(room.model(slot)), story) << "slot " << int(slot);
        }
        EXPECT_THAT(room.host().engine().errors(), IsEmpty());
    }
}

}  // namespace
}  // namespace qop::godot_adapter::testing
