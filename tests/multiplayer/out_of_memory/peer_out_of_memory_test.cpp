// Every way the engine or a script enters a room peer, taken while no
// allocation can succeed: nothing may unwind into the engine (one through the
// destructor, which closes, would end the game), and afterwards the peer is
// either still connected or cleanly ended, and can join again.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <godot_cpp/variant/string.hpp>

#include "support/allocation_seam.hpp"
#include "support/multiplayer_peer_host.hpp"
#include "support/test_waits.hpp"

namespace qop::godot_adapter::testing {
namespace {

using godot::MultiplayerPeer;

// Brings up a two-player room and leaves exactly one packet waiting at the host, so each row
// starts from a connected host whose next _get_packet is the one that empties the queue.
struct JoinedRoom {
    ::testing::AssertionResult join() {
        ::testing::AssertionResult started = room.start();
        if (!started) {
            return started;
        }
        host = room.new_peer();
        client = room.new_peer();
        // Both connects must return godot::OK before any packet is sent; if either is refused,
        // join fails and the row stops at its ASSERT_TRUE.
        if (room.host.connect_data_plane(client, room.relays.context_for("player-two")) !=
                godot::OK ||
            room.host.connect_data_plane(host, room.relays.context_for("host-player")) !=
                godot::OK) {
            return ::testing::AssertionFailure() << "a connect was refused";
        }
        // More packets than the host's queue keeps storage for, all read but
        // the last: taking that one empties the queue and gives its storage back.
        const std::vector<std::uint8_t> packet = {1, 2, 3};
        int sent = 0;
        // Each pass of wait_until polls both peers, sets the host (slot 1) as target again, and
        // sends until kPackets have gone, the client drops, or a put is refused. Because sent
        // outlives the passes, a refused put resumes on the next pass instead of sending the same
        // packet twice.
        const bool arrived = qop::test::wait_until([&] {
            host->_poll();
            client->_poll();
            client->_set_target_peer(1);
            while (sent < kPackets &&
                   client->_get_connection_status() == MultiplayerPeer::CONNECTION_CONNECTED &&
                   client->_put_packet(packet.data(), 3) == godot::OK) {
                ++sent;
            }
            return host->_get_available_packet_count() == kPackets;
        });
        const uint8_t* buffer = nullptr;
        int32_t size = 0;
        // Reads until one packet is left; with 1100 arrived, 1099 are taken here.
        while (host->_get_available_packet_count() > 1) {
            host->_get_packet(&buffer, &size);
        }
        // The drain runs even when arrived is false, but the failure is still reported after it.
        return arrived ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "the packets did not reach the host";
    }

    static constexpr int kPackets = 1100;

    TwoPlayerRoom room;
    QOPMultiplayerPeer* host = nullptr;
    QOPMultiplayerPeer* client = nullptr;
};

// Each row gets a fresh JoinedRoom and runs one entry with allocations failing. The room is
// checked only after allocations succeed again.
TEST(PeerOutOfMemory, NoEntryLetsAnExceptionIntoTheEngine) {
    const godot::String reason("game over");
    const godot::Dictionary bootstrap = bootstrap_context("t", "e", "s");
    struct Row {
        const char* name;
        std::function<void(JoinedRoom&)> call;
    };
    const std::vector<Row> rows = {
        {"_get_packet takes the last packet",
         [](JoinedRoom& r) {
             const uint8_t* buffer = nullptr;
             int32_t size = 0;
             // The packet is already queued before allocations start failing, so handing it out
             // must still return godot::OK.
             EXPECT_EQ(r.host->_get_packet(&buffer, &size), godot::OK);
         }},
        {"_put_packet",
         [](JoinedRoom& r) {
             const std::uint8_t bytes[] = {9, 9};
             // Slot 2 is the client, so the put is addressed to a connected peer.
             r.host->_set_target_peer(2);
             r.host->_put_packet(bytes, 2);
         }},
        {"_poll", [](JoinedRoom& r) { r.host->_poll(); }},
        {"_disconnect_peer", [](JoinedRoom& r) { r.host->_disconnect_peer(2, false); }},
        {"fail_connection", [&](JoinedRoom& r) { r.host->fail_connection(reason); }},
        {"get_last_error", [](JoinedRoom& r) { r.host->get_last_error(); }},
        {"_close", [](JoinedRoom& r) { r.host->_close(); }},
        {"connect_from_data_plane while connected",
         [&](JoinedRoom& r) { r.host->connect_from_data_plane(bootstrap); }},
        {"connect_from_bootstrap",
         [&](JoinedRoom& r) { r.host->connect_from_bootstrap(bootstrap); }},
        {"the destructor",
         [](JoinedRoom& r) {
             // Freeing the peer runs its destructor under failing allocations; clearing the
             // pointer makes the loop skip the checks on the peer that follow.
             r.room.host.free_peer(r.host);
             r.host = nullptr;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JoinedRoom joined;
        ASSERT_TRUE(joined.join());
        bool threw = false;
        {
            qop::test::FailingAllocations failing;
            try {
                // catch (...) sees any exception type, so threw records anything at all that left
                // the entry.
                row.call(joined);
            } catch (...) {
                threw = true;
            }
        }
        EXPECT_FALSE(threw);
        if (joined.host == nullptr) {
            continue;
        }
        const MultiplayerPeer::ConnectionStatus status = joined.host->_get_connection_status();
        // Either status passes; what is ruled out is a peer stuck in between, such as still
        // connecting.
        EXPECT_TRUE(status == MultiplayerPeer::CONNECTION_CONNECTED ||
                    status == MultiplayerPeer::CONNECTION_DISCONNECTED);
        // With memory back, the peer joins afresh.
        joined.host->_close();
        // _close first, whatever state the row left, then the same data-plane context must connect
        // again and reach CONNECTED within wait_until.
        EXPECT_EQ(joined.room.host.connect_data_plane(
                      joined.host, joined.room.relays.context_for("host-player")),
                  godot::OK);
        EXPECT_TRUE(qop::test::wait_until([&] {
            joined.host->_poll();
            return joined.host->_get_connection_status() == MultiplayerPeer::CONNECTION_CONNECTED;
        }));
    }
}

}  // namespace
}  // namespace qop::godot_adapter::testing
