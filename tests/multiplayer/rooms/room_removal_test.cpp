// A player the host removes leaves at once, even when the host removes it
// while it arrives; a notice that comes before the nonce counts only if the
// host's announce then shows it to be this session's.

#include <algorithm>
#include <string>
#include <vector>

#include "hosted_room_fixture.hpp"

namespace qop::godot_adapter::testing {
namespace {

constexpr char kRemoved[] = "Disconnected by multiplayer server";

std::size_t count(const std::vector<int64_t>& ids, int64_t id) {
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

TEST(RoomRemoval, APlayerRemovedAsItArrivesLeavesAtOnce) {
    // Either the clients wait in the room and the host removes player 2 from
    // its peer_connected handler, or everyone has met and the host removes it.
    for (const bool from_peer_connected_handler : {true, false}) {
        SCOPED_TRACE(from_peer_connected_handler ? "from the host's peer_connected handler"
                                                 : "after everyone met");
        HostedRoom room(Road::DataPlane);
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        if (from_peer_connected_handler) {
            ASSERT_EQ(room.connect(2), godot::OK);
            ASSERT_EQ(room.connect(3), godot::OK);
            ASSERT_TRUE(room.relays().tcp().wait_for_players(2, std::chrono::seconds(10)));
            ASSERT_EQ(room.connect(1), godot::OK);
            room.host().engine().connect(room.peer(1), "peer_connected",
                                         [&](const std::vector<godot::Variant>& arguments) {
                                             if (static_cast<int32_t>(arguments[0]) == 2) {
                                                 room.peer(1)->_disconnect_peer(2, false);
                                             }
                                         });
        } else {
            ASSERT_TRUE(room.connect_all());
            room.peer(1)->_disconnect_peer(2, false);
        }
        ASSERT_TRUE(room.pump_until_status(2, MultiplayerPeer::CONNECTION_DISCONNECTED));
        EXPECT_EQ(room.host().last_error(room.peer(2)), kRemoved);
        // Player 2 hears that everyone it met is gone; the others that it is.
        std::vector<int64_t> met = room.host().signalled(room.peer(2), "peer_connected");
        std::vector<int64_t> gone = room.host().signalled(room.peer(2), "peer_disconnected");
        std::sort(met.begin(), met.end());
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(gone, met);
        EXPECT_EQ(count(met, 1), 1u);
        ASSERT_TRUE(room.pump_until([&] {
            return room.peer(3)->_get_connection_status() ==
                       MultiplayerPeer::CONNECTION_CONNECTED &&
                   count(room.host().signalled(room.peer(3), "peer_connected"), 1) == 1;
        }));
        room.pump_rounds(10);
        for (const std::uint8_t slot : {1, 3}) {
            EXPECT_EQ(count(room.host().signalled(room.peer(slot), "peer_connected"), 2),
                      count(room.host().signalled(room.peer(slot), "peer_disconnected"), 2));
            EXPECT_EQ(room.peer(slot)->_get_connection_status(),
                      MultiplayerPeer::CONNECTION_CONNECTED);
        }
    }
}

TEST(RoomRemoval, ANoticeFromBeforeTheNonceCountsOnlyWithThisSessionsNonce) {
    constexpr std::uint64_t kNonce = 0x0A0B0C0D01020304ULL;
    for (const bool this_session : {false, true}) {
        SCOPED_TRACE(this_session ? "this session's notice" : "an earlier session's notice");
        HostedRoom room(Road::DataPlane, qop::test::two_player_room());
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        // No host yet: the notice and then the host's announce come by hand.
        ASSERT_EQ(room.connect(2), godot::OK);
        ASSERT_TRUE(room.relays().tcp().wait_for_players(1, std::chrono::seconds(10)));
        HandFrame notice;
        notice.kind = 4;
        notice.sequence = 0;
        notice.message_id = 0;
        notice.nonce = this_session ? kNonce : kNonce ^ 0x00F0F0F000000001ULL;
        notice.chunk = {'{', '}'};
        room.relays().tcp().send_raw(2, qop::test::fake_relay_frame(hand_envelope(notice)));
        ASSERT_TRUE(room.relays().tcp().wait_until_written(2, std::chrono::seconds(10)));
        room.pump_rounds(20);
        // Until the host's nonce is known the notice cannot be dated.
        EXPECT_EQ(room.peer(2)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTING);

        HandFrame announce = notice;
        announce.kind = 1;
        announce.nonce = kNonce;
        announce.chunk = {'{', '}'};  // naming nobody: the client is in once it hears it
        room.relays().tcp().send_raw(2, qop::test::fake_relay_frame(hand_envelope(announce)));
        if (this_session) {
            ASSERT_TRUE(room.pump_until_status(2, MultiplayerPeer::CONNECTION_DISCONNECTED));
            EXPECT_EQ(room.host().last_error(room.peer(2)), kRemoved);
            continue;
        }
        ASSERT_TRUE(room.pump_until_status(2, MultiplayerPeer::CONNECTION_CONNECTED));
        room.pump_rounds(10);
        EXPECT_EQ(room.peer(2)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
        EXPECT_EQ(room.host().last_error(room.peer(2)), "");
    }
}

}  // namespace
}  // namespace qop::godot_adapter::testing
