/*
 * Checks how room peers fail. A table of connect failures tweaks the room options, the seams or
 * the context, connects only the host's seat, waits until it stops connecting, and compares its
 * status and last error and makes sure no peer signals were raised. A fixture then starts a full
 * room and ends one seat's session by a game call, room events, or a closed room pipe, checking
 * which farewells that seat gives and that other seats stay connected.
 */
#include <functional>
#include <string>
#include <vector>

#include "godot_adapter/godot_string_conversion.hpp"
#include "hosted_room_fixture.hpp"
#include "support/host_bridge_wire.hpp"
#include "support/test_waits.hpp"

namespace qop::godot_adapter::testing {
namespace {

namespace wire = qop::test::wire;
using RoomChange = std::function<void(qop::test::FakeRoomOptions&)>;

// Any status but CONNECTING ends the wait, so success and failure both settle.
bool settled(QOPMultiplayerPeer* peer) {
    return peer->_get_connection_status() != MultiplayerPeer::CONNECTION_CONNECTING;
}

// Each hook may be null and is then skipped; the room hook runs on the options, the seams hook
// before the peer is made, and the context hook after the context is built.
struct ConnectFailure {
    const char* name;
    RoomChange room;
    std::function<void(MultiplayerPeerSeams&)> seams;
    std::function<void(godot::Dictionary&, qop::test::FakeRoomRelays&)> context;
    const char* error;  // "" when the connection comes up
};

// The UDP relay seats these players, whatever the TCP relay does.
RoomChange udp_seats(std::vector<qop::test::FakeRelayPlayer> seats) {
    // The TCP relay keeps its own seats, so a test can make the two relays report different slot
    // rosters.
    return [seats](qop::test::FakeRoomOptions& options) { options.udp_seats = seats; };
}

const std::vector<ConnectFailure>& connect_failures() {
    static const std::vector<ConnectFailure> cases = {
        {"token_refused", nullptr, nullptr,
         [](godot::Dictionary& context, qop::test::FakeRoomRelays& relays) {
             // Builds the descriptor for a token the relay does not know, so the relay refuses it.
             context["sdk_descriptor_json"] = to_godot_string(relays.descriptor_json("stranger"));
         },
         "TCP transport authentication was rejected"},
        {"descriptor_expired", nullptr,
         [](MultiplayerPeerSeams& seams) {
             // A clock far enough ahead that the descriptor is already past its expiry.
             seams.connect.unix_seconds = [] { return std::int64_t{4102444800}; };
         },
         nullptr, "Data-plane descriptor expired"},
        {"no_envelope_version",
         [](qop::test::FakeRoomOptions& options) { options.tcp.selected_envelope_version = 0; },
         nullptr, nullptr, "DataPlaneEnvelope V1 slot metadata is unavailable"},
        {"relays_disagree_on_slots",
         udp_seats({{"tok-host", "host-player", 1},
                    {"tok-two", "player-two", 3},
                    {"tok-three", "player-three", 2}}),
         nullptr, nullptr, "Reliable and UDP slot metadata do not match"},
        {"host_not_in_slot_one", nullptr, nullptr,
         [](godot::Dictionary& context, qop::test::FakeRoomRelays&) {
             // Names a player other than the one in slot 1 as host.
             context["host_id"] = "player-two";
         },
         "Room host does not hold the relay's host slot"},
        {"same_roster_in_another_order",
         udp_seats({{"tok-three", "player-three", 3},
                    {"tok-host", "host-player", 1},
                    {"tok-two", "player-two", 2}}),
         nullptr, nullptr, ""},
    };
    return cases;
}

TEST(RoomConnectFailures, EndTheConnectionWithTheirTextAndNoSignal) {
    for (const ConnectFailure& c : connect_failures()) {
        SCOPED_TRACE(c.name);
        qop::test::FakeRoomOptions options;
        if (c.room) {
            c.room(options);
        }
        HostedRoom room(Road::DataPlane, options);
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        // The host's seat: a host is connected once its relays are, alone.
        MultiplayerPeerSeams seams = room.seams_for(1);
        if (c.seams) {
            c.seams(seams);
        }
        QOPMultiplayerPeer* peer = room.host().new_peer(std::move(seams));
        godot::Dictionary context = room.relays().context_for("host-player");
        if (c.context) {
            c.context(context, room.relays());
        }
        // The connect call itself returns OK; the failure only shows up while polling.
        ASSERT_EQ(room.host().connect_data_plane(peer, context), godot::OK);
        godot_standin::MultiplayerDriver driver;
        ASSERT_TRUE(driver.assign(peer));
        ASSERT_TRUE(qop::test::wait_until([&] {
            driver.poll();
            return settled(peer);
        }));
        // An empty error text marks the one case expected to connect.
        const bool up = std::string(c.error).empty();
        EXPECT_EQ(peer->_get_connection_status(), up ? MultiplayerPeer::CONNECTION_CONNECTED
                                                     : MultiplayerPeer::CONNECTION_DISCONNECTED);
        EXPECT_EQ(room.host().last_error(peer), c.error);
        // Nobody else is there to be heard.
        EXPECT_THAT(room.host().signalled(peer, "peer_disconnected"), IsEmpty());
        EXPECT_THAT(room.host().signalled(peer, "peer_connected"), IsEmpty());
    }
}

class ConnectedRoomFailures : public ::testing::Test {
protected:
    void start(Road road) {
        // The old room is destroyed before the new one is built, so two engine hosts never exist
        // together.
        room.reset();  // one engine host at a time
        room = std::make_unique<HostedRoom>(road);
        ASSERT_TRUE(room->start_playing());
    }

    void expect_ended(std::uint8_t slot, const std::string& text, std::vector<int64_t> farewells) {
        SCOPED_TRACE(int(slot));
        ASSERT_TRUE(room->pump_until_status(slot, MultiplayerPeer::CONNECTION_DISCONNECTED));
        EXPECT_EQ(room->host().last_error(room->peer(slot)), text);
        EXPECT_THAT(room->host().signalled(room->peer(slot), "peer_disconnected"),
                    ::testing::UnorderedElementsAreArray(farewells));
    }

    std::unique_ptr<HostedRoom> room;
};

TEST_F(ConnectedRoomFailures, TheGameCanFailAConnectedSession) {
    start(Road::DataPlane);
    // The host ends its own session, so it says goodbye to seats 2 and 3.
    room->host().call(room->peer(1), "fail_connection", {to_godot_string("Match abandoned")});
    expect_ended(1, "Match abandoned", {2, 3});
}

struct RoomEventCase {
    const char* name;
    std::string pushed;  // what the room session pipe sends
    const char* error;
};

// A fresh bootstrap room per case; the event goes to seat 2's room pipe only, so seat 2 alone ends
// with farewells to 1 and 3 while seat 3 stays connected.
TEST_F(ConnectedRoomFailures, RoomEventsThatEndTheSession) {
    const std::vector<RoomEventCase> cases = {
        {"host_transferred", wire::framed(wire::room_event(3, "", "", "host-player", "player-two")),
         "Room host changed; reconnect the multiplayer peer"},
        {"detached_without_reason", wire::framed(wire::detached("")),
         "Hosted session disconnected"},
        {"detached_with_reason", wire::framed(wire::detached("Room closed by its owner")),
         "Room closed by its owner"},
        {"bridge_error", wire::framed(wire::session_error("ROOM_GONE", "Room expired")),
         "ROOM_GONE: Room expired"},
        // Without waiting for the host's silence.
        {"host_left", wire::framed(wire::room_event(2, "host-player", "Name of host-player")),
         "Room host left the room"},
    };
    for (const RoomEventCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(Road::Bootstrap);
        room->room_pipe(2).push(c.pushed);
        expect_ended(2, c.error, {1, 3});
        EXPECT_EQ(room->peer(3)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    }
}

TEST_F(ConnectedRoomFailures, ARoomSessionPipeThatClosesEndsTheSession) {
    start(Road::Bootstrap);
    // Closing seat 3's room pipe is enough on its own to end that seat's session.
    room->room_pipe(3).hang_up();
    expect_ended(3, "Hosted session pipe closed", {1, 2});
}

TEST_F(ConnectedRoomFailures, JoinsAndLeavesKeepTheSession) {
    start(Road::Bootstrap);
    // A newcomer has no slot; a player that never had one leaves quietly; the
    // local player's own departure removes it without a signal.
    room->push_room_event(2, 1, "late-player");
    room->push_room_event(2, 2, "late-player");
    room->push_room_event(2, 2, "player-two");
    // Twenty rounds give the three events time to arrive; the session must still be up with no
    // signal and no error text.
    room->pump_rounds(20);
    EXPECT_EQ(room->peer(2)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    EXPECT_THAT(room->host().signalled(room->peer(2), "peer_disconnected"), IsEmpty());
    EXPECT_EQ(room->host().last_error(room->peer(2)), "");
}

}  // namespace
}  // namespace qop::godot_adapter::testing
