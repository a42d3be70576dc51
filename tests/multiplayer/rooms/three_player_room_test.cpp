/*
 * Runs a three-seat hosted room over both roads, Road::DataPlane and Road::Bootstrap, and checks
 * peer identities, packet delivery, a player leaving, a host-side disconnect and close. Each test
 * gets a fresh HostedRoom built from the road parameter. SetUp requires the room to reach play,
 * and TearDown fails the test if the host engine logged any error. Tests send through
 * room.driver(slot) and advance the room with pump_until or pump_rounds. They then inspect
 * room.received(slot) and the signals that room.host().signalled recorded for each peer. A
 * player's slot doubles as its peer id, and slot 1 is the server.
 */
#include <algorithm>
#include <vector>

#include "hosted_room_fixture.hpp"

namespace qop::godot_adapter::testing {
namespace {

// Event kind handed to push_room_event to report that a player left; in this file it is used only
// by the leave test.
constexpr int kPlayerLeft = 2;

class ThreePlayerRoom : public RoomOnBothRoads {
protected:
    // An assert failing in SetUp stops the test before its body runs, so no test runs on a room
    // that never started playing.
    void SetUp() override { ASSERT_TRUE(room.start_playing()); }

    // Runs after every test, so an engine error raised during a test fails it even when all of
    // that test's own expectations passed.
    void TearDown() override { EXPECT_THAT(room.host().engine().errors(), IsEmpty()); }

    // Built in the fixture's constructor from the road parameter, before SetUp calls start_playing
    // on it.
    HostedRoom room{GetParam()};
};

TEST_P(ThreePlayerRoom, SlotsAreThePeerIdsAndEveryoneMeetsEveryone) {
    for (const std::uint8_t slot : room.slots()) {
        SCOPED_TRACE(int(slot));
        QOPMultiplayerPeer* peer = room.peer(slot);
        // The peer id equals the slot, and only slot 1 reports itself as the server.
        EXPECT_EQ(peer->_get_unique_id(), slot);
        EXPECT_EQ(peer->_is_server(), slot == 1);
        // The expected list follows the order of slots() while the signalled ids are sorted, so
        // the comparison relies on slots() giving ascending ids.
        std::vector<int64_t> others;
        for (const std::uint8_t other : room.slots()) {
            if (other != slot) {
                others.push_back(other);
            }
        }
        std::vector<int64_t> connected = room.host().signalled(peer, "peer_connected");
        // The order of peer_connected signals is not fixed, so the ids are sorted before
        // comparing.
        std::sort(connected.begin(), connected.end());
        EXPECT_EQ(connected, others);
        // A freshly started room must not have announced any departures.
        EXPECT_THAT(room.host().signalled(peer, "peer_disconnected"), IsEmpty());
    }
}

struct PacketCase {
    const char* name;
    std::uint8_t sender;
    // Godot target convention, traced from the cases: 0 is broadcast, a positive id is one peer,
    // and -n means everyone but n. For example, sender 2 with -1 reaches only 3, and sender 1 with
    // -2 also reaches only 3. A sender never receives its own packet.
    int32_t target;
    Mode mode;
    // Sizes sit on the boundaries in the comment below: 32769 needs a second 32768-byte chunk,
    // 100000 needs four, 65537 is one byte over the frame limit, and 1167 plus the 33-byte header
    // fills 1200 exactly.
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> receivers;
    bool data_plane_only = false;  // both roads end in the same data plane
};

// Reliable chunks are 32768 bytes under the rooms' 65536-byte frame limit;
// unreliable packets fit the 1200-byte datagram limit with their 33-byte header;
// 16 MiB is the largest packet.
const PacketCase kPacketCases[] = {
    {"reliable_broadcast", 2, 0, Mode::TRANSFER_MODE_RELIABLE, {1, 32768, 32769, 100000}, {1, 3}},
    {"reliable_to_server", 3, 1, Mode::TRANSFER_MODE_RELIABLE, {32767, 65537}, {1}},
    {"reliable_direct", 2, 3, Mode::TRANSFER_MODE_RELIABLE, {5, 40000}, {3}},
    {"reliable_all_but_host", 2, -1, Mode::TRANSFER_MODE_RELIABLE, {70000, 3}, {3}},
    {"host_to_all_but_two", 1, -2, Mode::TRANSFER_MODE_RELIABLE, {9, 32769}, {3}},
    {"unreliable_broadcast", 1, 0, Mode::TRANSFER_MODE_UNRELIABLE, {1, 600, 1167}, {2, 3}},
    {"unreliable_to_server", 3, 1, Mode::TRANSFER_MODE_UNRELIABLE, {40, 41}, {1}},
    {"ordered_direct", 3, 2, Mode::TRANSFER_MODE_UNRELIABLE_ORDERED, {100, 200, 300}, {2}},
    {"ordered_all_but_three", 2, -3, Mode::TRANSFER_MODE_UNRELIABLE_ORDERED, {10, 20}, {1}},
    {"sixteen_mebibytes", 3, 0, Mode::TRANSFER_MODE_RELIABLE, {16777216}, {1, 2}, true},
};

TEST_P(ThreePlayerRoom, PacketsReachExactlyTheirTargetsWholeAndInOrder) {
    for (const PacketCase& c : kPacketCases) {
        SCOPED_TRACE(c.name);
        // The 16 MiB case runs only on the data-plane road, as its flag says.
        if (c.data_plane_only && GetParam() != Road::DataPlane) {
            continue;
        }
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // The pattern is seeded with the packet's index, so packets in one case differ and a
            // reordering shows up as a byte mismatch.
            sent.push_back(pattern_bytes(c.sizes[i], std::uint8_t(i)));
            ASSERT_EQ(room.driver(c.sender).send(c.target, c.mode, 4, sent.back()), godot::OK);
        }
        // This only waits until each receiver has at least the sent count; the exact counts are
        // checked afterwards.
        ASSERT_TRUE(room.pump_until([&] {
            return std::all_of(c.receivers.begin(), c.receivers.end(), [&](std::uint8_t slot) {
                return room.received(slot).size() >= c.sizes.size();
            });
        }));
        // Extra rounds give duplicates or packets sent to the wrong slot time to arrive before the
        // counts are checked.
        room.pump_rounds(20);
        for (const std::uint8_t slot : room.slots()) {
            const bool receives =
                std::find(c.receivers.begin(), c.receivers.end(), slot) != c.receivers.end();
            std::vector<ReceivedPacket>& got = room.received(slot);
            // Every slot is checked, including the sender and non-targets, which must hold zero
            // packets.
            ASSERT_EQ(got.size(), receives ? c.sizes.size() : 0u) << "slot " << int(slot);
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].peer, c.sender);
                EXPECT_EQ(got[i].channel, 4);
                EXPECT_EQ(got[i].mode, c.mode);
                // Comparing with sent[i] index by index also checks arrival order, even for the
                // unreliable modes.
                EXPECT_TRUE(got[i].bytes == sent[i]) << "packet " << i << " to slot " << int(slot);
            }
            // One room serves all cases in this test, so each slot's inbox is emptied before the
            // next case counts.
            got.clear();
        }
    }
}

TEST_P(ThreePlayerRoom, APlayerWhoLeavesIsAnnouncedOnceAndCannotBeAddressed) {
    if (GetParam() != Road::Bootstrap) {
        GTEST_SKIP() << "room events come from the host bridge";
    }
    // Only the remaining two players get the leave event, naming player 3 by its room player id.
    for (const std::uint8_t slot : {1, 2}) {
        room.push_room_event(slot, kPlayerLeft, room.player_id(3));
    }
    room.peer(3)->_close();
    room.pump_rounds(20);
    for (const std::uint8_t slot : {1, 2}) {
        SCOPED_TRACE(int(slot));
        // Exactly one peer_disconnected carrying id 3: the event is announced once, not once per
        // source.
        EXPECT_THAT(room.host().signalled(room.peer(slot), "peer_disconnected"), ElementsAre(3));
        EXPECT_EQ(room.peer(slot)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
        // The departed id is refused at send time with ERR_INVALID_PARAMETER instead of being
        // silently dropped.
        EXPECT_EQ(room.driver(slot).send(3, Mode::TRANSFER_MODE_RELIABLE, 0, {1}),
                  godot::ERR_INVALID_PARAMETER);
    }
    // The room goes on without the third player.
    ASSERT_EQ(room.driver(2).send(0, Mode::TRANSFER_MODE_RELIABLE, 0, {42}), godot::OK);
    // Slot 2's broadcast (target 0) must still reach the host, whose inbox is empty at this point.
    ASSERT_TRUE(room.pump_until([&] { return !room.received(1).empty(); }));
    EXPECT_EQ(room.received(1)[0].peer, 2);
}

TEST_P(ThreePlayerRoom, TheHostsDisconnectNoticeEndsThatPlayersSessionOnly) {
    // The host's own signal is checked without pumping, so it must be emitted synchronously inside
    // _disconnect_peer.
    room.peer(1)->_disconnect_peer(2, false);
    EXPECT_THAT(room.host().signalled(room.peer(1), "peer_disconnected"), ElementsAre(2));
    // The kicked player only learns of the disconnect after the room is pumped.
    ASSERT_TRUE(room.pump_until_status(2, MultiplayerPeer::CONNECTION_DISCONNECTED));
    EXPECT_EQ(room.host().last_error(room.peer(2)), "Disconnected by multiplayer server");
    // The removed player sees both of the other peers disconnect, in any order.
    EXPECT_THAT(room.host().signalled(room.peer(2), "peer_disconnected"),
                UnorderedElementsAre(1, 3));
    // A removed player stays known by its id until _close.
    EXPECT_EQ(room.peer(2)->_get_unique_id(), 2);

    // The host and the third player carry on, the third told at once that
    // slot 2 is gone; nobody addresses slot 2 any more.
    EXPECT_EQ(room.driver(1).send(2, Mode::TRANSFER_MODE_RELIABLE, 0, {1}),
              godot::ERR_INVALID_PARAMETER);
    ASSERT_EQ(room.driver(1).send(3, Mode::TRANSFER_MODE_RELIABLE, 0, {7, 7}), godot::OK);
    ASSERT_TRUE(room.pump_until([&] { return !room.received(3).empty(); }));
    // The third player only observes slot 2's departure, and stays connected itself.
    EXPECT_EQ(room.peer(3)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    EXPECT_THAT(room.host().signalled(room.peer(3), "peer_disconnected"), ElementsAre(2));
    EXPECT_EQ(room.driver(3).send(2, Mode::TRANSFER_MODE_RELIABLE, 0, {1}),
              godot::ERR_INVALID_PARAMETER);
}

TEST_P(ThreePlayerRoom, CloseEndsEverySessionWithoutASignal) {
    // A packet is put in flight so that close has something pending to discard.
    ASSERT_EQ(room.driver(2).send(1, Mode::TRANSFER_MODE_RELIABLE, 0, {5}), godot::OK);
    ASSERT_TRUE(room.pump_until([&] {
        // Either peer 1 still holds the packet or the harness has already drained it into
        // received; both count as delivered.
        return room.peer(1)->_get_available_packet_count() > 0 || !room.received(1).empty();
    }));
    for (const std::uint8_t slot : room.slots()) {
        room.peer(slot)->_close();
        EXPECT_EQ(room.peer(slot)->_get_connection_status(),
                  MultiplayerPeer::CONNECTION_DISCONNECTED);
        // Unlike a host-side disconnect, which keeps the id until _close, close resets the unique
        // id to 0.
        EXPECT_EQ(room.peer(slot)->_get_unique_id(), 0);
        EXPECT_EQ(room.peer(slot)->_get_available_packet_count(), 0);
        // A local close emits no peer_disconnected for any peer.
        EXPECT_THAT(room.host().signalled(room.peer(slot), "peer_disconnected"), IsEmpty());
    }
    for (const std::uint8_t slot : room.slots()) {
        // The relay's TCP side must see each slot's connection go away, on both roads.
        EXPECT_TRUE(room.relays().tcp().wait_for_disconnect(slot, std::chrono::seconds(10)));
    }
}

// road_name turns each Road value into the instance name.
INSTANTIATE_TEST_SUITE_P(Roads, ThreePlayerRoom,
                         ::testing::Values(Road::DataPlane, Road::Bootstrap), road_name);

}  // namespace
}  // namespace qop::godot_adapter::testing
