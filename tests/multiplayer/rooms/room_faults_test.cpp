// What a game may do to a room peer that a literal reading of its rules
// handles badly: each case here once lost data, hung, crashed or reported a
// failure as success.

#include <atomic>
#include <string>
#include <vector>

#include "hosted_room_fixture.hpp"
#include "multiplayer/peer_connect_worker.hpp"
#include "support/test_waits.hpp"

namespace qop::godot_adapter::testing {
namespace {

class RoomFaults : public ::testing::Test {
protected:
    // Starts the room without connecting any seat, so the test drives each connection itself;
    // because ASSERT inside a void helper returns only from the helper, a failure here is reported
    // but the calling test still runs on.
    void start(qop::test::FakeRoomOptions options = {}) {
        room = std::make_unique<HostedRoom>(Road::DataPlane, std::move(options));
        std::string error;
        ASSERT_TRUE(room->start(error)) << error;
    }
    // Unlike start(), brings every seat of the room to playing before the test begins.
    void start_connected(qop::test::FakeRoomOptions options = {}) {
        room = std::make_unique<HostedRoom>(Road::DataPlane, std::move(options));
        ASSERT_TRUE(room->start_playing());
    }
    std::size_t data_from(std::uint8_t slot) { return room->envelopes_from(slot, kPeerToPeer); }

    std::unique_ptr<HostedRoom> room;
};

// Closing must discard a connect result that the worker finished but no poll has installed yet:
// the peer reports closed with no signals, and can still join again.
TEST_F(RoomFaults, ASuccessThatCloseDiscardedIsReportedAsClosedNotInstalled) {
    start();
    std::atomic<bool> worker_done{false};
    MultiplayerPeerSeams seams = room->seams_for(1);
    // Wraps the worker body so the test can tell when its result is ready but not yet taken up by
    // a poll.
    seams.connect.start_thread = [&](std::function<void()> body, std::thread& thread,
                                     std::string& error) {
        return qop::network::start_system_thread(
            [&worker_done, body = std::move(body)] {
                body();
                worker_done = true;
            },
            thread, error);
    };
    QOPMultiplayerPeer* peer = room->host().new_peer(std::move(seams));
    ASSERT_EQ(room->host().connect_data_plane(peer, room->relays().context_for("host-player")),
              godot::OK);
    // Waiting for the worker before closing makes sure the finished result is still pending when
    // _close() runs.
    ASSERT_TRUE(qop::test::wait_until([&] { return worker_done.load(); }));
    peer->_close();
    // This poll is where a pending result would be installed; it has to see the close and leave
    // the peer disconnected.
    peer->_poll();
    EXPECT_EQ(peer->_get_connection_status(), MultiplayerPeer::CONNECTION_DISCONNECTED);
    EXPECT_EQ(room->host().last_error(peer), "Connection closed");
    EXPECT_THAT(room->host().signals_of(peer), IsEmpty());
    // And the peer can join afresh.
    ASSERT_EQ(room->host().connect_data_plane(peer, room->relays().context_for("host-player")),
              godot::OK);
    ASSERT_TRUE(qop::test::wait_until([&] {
        peer->_poll();
        return peer->_get_connection_status() == MultiplayerPeer::CONNECTION_CONNECTED;
    }));
}

// A peer_connected handler that closes the host peer must stop the rest of the announcements and
// make the goodbye the host's last frame.
TEST_F(RoomFaults, AHandlerThatClosesThePeerStopsTheAnnouncements) {
    start();
    QOPMultiplayerPeer* host_peer = room->host().new_peer(room->seams_for(1));
    room->host().engine().connect(host_peer, "peer_connected",
                                  [&](const std::vector<godot::Variant>&) { host_peer->_close(); });
    ASSERT_EQ(room->host().connect_data_plane(host_peer, room->relays().context_for("host-player")),
              godot::OK);
    ASSERT_TRUE(qop::test::wait_until([&] {
        host_peer->_poll();
        return host_peer->_get_connection_status() == MultiplayerPeer::CONNECTION_CONNECTED;
    }));
    // Slot 2 joining makes the host emit peer_connected, and the handler then closes the host
    // inside that poll.
    ASSERT_EQ(room->connect(2), godot::OK);
    ASSERT_TRUE(room->pump_until([&] {
        host_peer->_poll();
        return room->host().signalled(host_peer, "peer_connected").size() == 1;
    }));
    // An extra poll after the close must not announce anything further.
    host_peer->_poll();
    EXPECT_EQ(room->host().signalled(host_peer, "peer_connected").size(), 1u);
    EXPECT_EQ(host_peer->_get_connection_status(), MultiplayerPeer::CONNECTION_DISCONNECTED);
    EXPECT_EQ(host_peer->_get_unique_id(), 0);
    // The closed host said goodbye and nothing after it.
    EXPECT_TRUE(room->relays().tcp().wait_for_disconnect(1, std::chrono::seconds(10)));
    const std::vector<Bytes> sent = room->relays().tcp().frames_from(1);
    ASSERT_FALSE(sent.empty());
    // Kind 4 is also the kind the last test builds by hand as the host's disconnect notice.
    EXPECT_EQ(sent.back().at(8 + 5), 4);  // a Disconnect
}

TEST_F(RoomFaults, AHandlerThatReconnectsDuringTheFarewellsGetsANewSession) {
    start_connected();
    QOPMultiplayerPeer* peer = room->peer(2);
    int farewells = 0;
    room->host().engine().connect(
        peer, "peer_disconnected", [&](const std::vector<godot::Variant>&) {
            // Only the first farewell reconnects; if the old session kept saying goodbye, a later
            // call would reconnect again.
            if (++farewells == 1) {
                EXPECT_EQ(
                    room->host().connect_data_plane(peer, room->relays().context_for("player-two")),
                    godot::OK);
            }
        });
    // Sending nothing and then closing drops slot 2's transport at the relay, so its session ends
    // without a notice.
    room->relays().tcp().send_raw_then_close(2, {});
    ASSERT_TRUE(room->pump_until([&] { return farewells > 0; }));
    EXPECT_EQ(farewells, 1);
    ASSERT_TRUE(room->pump_until_status(2, MultiplayerPeer::CONNECTION_CONNECTED));
    // Once the new session is up, no farewells from the old session have arrived late.
    EXPECT_EQ(farewells, 1);
    EXPECT_EQ(peer->_get_unique_id(), 2);
}

TEST_F(RoomFaults, ADroppedSessionEndsAloneIsNotWorkedOnAndSaysGoodbyeOnce) {
    start_connected();
    QOPMultiplayerPeer* peer = room->peer(2);
    room->relays().tcp().send_raw_then_close(2, {});
    ASSERT_TRUE(room->pump_until_status(2, MultiplayerPeer::CONNECTION_DISCONNECTED));
    EXPECT_EQ(room->peer(1)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    // The game marks a new attempt; its closed transports stay unpolled.
    room->host().call(peer, "begin_connection");
    for (int i = 0; i < 20; ++i) {
        peer->_poll();
    }
    // Removing slot 1 from a session that has already ended must not send a second goodbye.
    peer->_disconnect_peer(1, false);
    EXPECT_EQ(peer->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTING);
    EXPECT_EQ(room->host().last_error(peer), "TCP transport closed");
    // The drop said goodbye once to each of slots 1 and 3, and nothing was added after it.
    EXPECT_THAT(room->host().signalled(peer, "peer_disconnected"), UnorderedElementsAre(1, 3));
}

// One relay read carries a data packet, the host's disconnect notice and another data packet, and
// only what came before the notice reaches the game.
TEST_F(RoomFaults, NothingAfterTheHostsDisconnectNoticeInTheSameReadIsHandled) {
    start_connected();
    const std::uint64_t nonce = room->host_nonce();
    HandFrame before;
    before.sender = 3;
    before.nonce = nonce;
    before.message_id = 900;
    before.chunk = {'b'};
    HandFrame notice;
    // The notice uses kind 4 with a two-byte chunk, and total 2 matches the chunk's length.
    notice.kind = 4;
    notice.total = 2;
    notice.message_id = 0;
    notice.sequence = 0;
    notice.nonce = nonce;
    notice.chunk = {'{', '}'};
    // A copy of the first frame with a new message id, so it counts as a separate packet from the
    // same sender.
    HandFrame after = before;
    after.message_id = 901;
    after.chunk = {'a'};
    Bytes stream;
    for (const HandFrame& frame : {before, notice, after}) {
        const Bytes framed = qop::test::fake_relay_frame(hand_envelope(frame));
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    room->relays().tcp().send_raw(2, stream);
    QOPMultiplayerPeer* peer = room->peer(2);
    ASSERT_TRUE(qop::test::wait_until([&] {
        peer->_poll();
        return peer->_get_connection_status() == MultiplayerPeer::CONNECTION_DISCONNECTED;
    }));
    EXPECT_EQ(room->host().last_error(peer), "Disconnected by multiplayer server");
    // Only the 'b' packet from before the notice stays queued, and the 'a' packet after it is
    // never delivered.
    ASSERT_EQ(peer->_get_available_packet_count(), 1);
    const uint8_t* buffer = nullptr;
    int32_t size = 0;
    ASSERT_EQ(peer->_get_packet(&buffer, &size), godot::OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), Bytes{'b'});
}

}  // namespace
}  // namespace qop::godot_adapter::testing
