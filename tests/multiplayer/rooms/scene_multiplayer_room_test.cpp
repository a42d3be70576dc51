/*
 * Checks hosted rooms whose peers are driven through SceneMultiplayerModel, which turns peer
 * events into named signals the tests read back. seat_host_last seats every client before the host
 * connects and then waits for everyone to meet. clients_of, heard_from and ends_with read the
 * room's slots, a model's signals and the relay's frames. The first test runs three- and
 * four-player rooms and checks who hears of whom, and how client-to-client bytes travel. The
 * second checks that a rejected join and a host's removal show up as signals.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "godot_adapter/godot_string_conversion.hpp"
#include "hosted_room_fixture.hpp"
#include "support/test_waits.hpp"

// Rooms played through the model of the engine's multiplayer API, with its
// server relay left on as a game leaves it.
namespace qop::godot_adapter::testing {
namespace {

using godot_standin::SceneMultiplayerModel;
using godot_standin::SceneSignal;

// Slot 1 is the host, so it is removed; the other slots keep the order room.slots() gives.
std::vector<std::uint8_t> clients_of(const HostedRoom& room) {
    std::vector<std::uint8_t> clients = room.slots();
    clients.erase(std::remove(clients.begin(), clients.end(), 1), clients.end());
    return clients;
}

// The clients take their seats before the host opens the room.
::testing::AssertionResult seat_host_last(HostedRoom& room) {
    std::string error;
    // Each later step is joined with &&, so once one fails the rest are skipped; only start()
    // fills error.
    bool seated = room.start(error);
    const std::vector<std::uint8_t> clients = clients_of(room);
    for (const std::uint8_t slot : clients) {
        seated = seated && room.connect(slot) == godot::OK;
    }
    // The relay must hold every client before the host connects, or the host could open the room
    // ahead of its seats.
    seated =
        seated && room.relays().tcp().wait_for_players(clients.size(), std::chrono::seconds(10));
    room.pump_rounds(3);
    // Lets the waiting clients run before the host arrives.
    seated = seated && room.connect(1) == godot::OK && room.meet_everyone();
    if (!seated) {
        return ::testing::AssertionFailure() << "the room did not open, host last " << error;
    }
    return ::testing::AssertionSuccess();
}

// True once the model has recorded any peer_packet signal carrying the sender's id.
bool heard_from(SceneMultiplayerModel& model, int32_t sender) {
    const std::vector<int32_t> ids = model.ids_of("peer_packet");
    return std::find(ids.begin(), ids.end(), sender) != ids.end();
}

bool ends_with(const Bytes& frame, const Bytes& tail) {
    // Compares from the back; a frame shorter than the tail fails the size check before anything
    // is read.
    return frame.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), frame.rbegin());
}

TEST(SceneMultiplayerRoom, EachPlayerHearsOfEveryOtherOnceAndClientsReachEachOtherDirectly) {
    for (const std::size_t players : {3u, 4u}) {
        SCOPED_TRACE(std::to_string(players) + " players");
        qop::test::FakeRoomOptions options;
        if (players == 4) {
            // Adds a fourth seat, so the loop also covers a room with two client-to-client paths.
            options.seats.push_back({"tok-four", "player-four", 4});
        }
        HostedRoom room(Road::DataPlane, options);
        room.use_scene_multiplayer();
        ASSERT_TRUE(seat_host_last(room));
        // The host's reliable bytes to a client come after anything it sent
        // that client on admission.
        const std::vector<std::uint8_t> clients = clients_of(room);
        for (const std::uint8_t slot : clients) {
            // Each client gets a two-byte packet from the host that names its own slot.
            ASSERT_EQ(room.model(1).send_bytes({0x51, slot}, slot), godot::OK);
        }
        const Bytes payload = pattern_bytes(40, 0xA0);
        ASSERT_EQ(room.model(2).send_bytes(payload, 3), godot::OK);
        // Waits until slot 3 has the payload from slot 2 and every client has heard from the host.
        ASSERT_TRUE(room.pump_until([&] {
            return heard_from(room.model(3), 2) &&
                   std::all_of(clients.begin(), clients.end(),
                               [&](std::uint8_t s) { return heard_from(room.model(s), 1); });
        }));

        for (const std::uint8_t slot : room.slots()) {
            SCOPED_TRACE("slot " + std::to_string(slot));
            SceneMultiplayerModel& model = room.model(slot);
            const std::vector<std::uint8_t> all = room.slots();
            // The ids every other peer should have announced, as int32_t to match ids_of.
            std::vector<int32_t> others(all.begin(), all.end());
            others.erase(std::remove(others.begin(), others.end(), slot), others.end());
            std::vector<int32_t> connected = model.ids_of("peer_connected");
            std::sort(connected.begin(), connected.end());
            EXPECT_EQ(connected, others);
            EXPECT_EQ(model.count_of("connected_to_server"), slot == 1 ? 0u : 1u);
            // The total must match the three counted kinds, so any other signal, such as a
            // disconnect, fails this.
            EXPECT_EQ(model.signals().size(), connected.size() + model.count_of("peer_packet") +
                                                  model.count_of("connected_to_server"));
        }
        const std::vector<SceneSignal>& at_3 = room.model(3).signals();
        // Exactly one: the payload must reach slot 3 neither lost nor duplicated.
        EXPECT_EQ(std::count_if(at_3.begin(), at_3.end(),
                                [&](const SceneSignal& s) {
                                    return s.name == "peer_packet" && s.id == 2 &&
                                           s.bytes == payload;
                                }),
                  1);

        // On the relay: one Direct envelope (route byte 2) from slot 2 to
        // slot 3 carrying the raw packet, and nothing of it through the host.
        Bytes raw = {3};
        raw.insert(raw.end(), payload.begin(), payload.end());
        // Keeps only slot 2's frames that end with the packet's bytes.
        std::vector<Bytes> carrying = room.relays().tcp().frames_from(2);
        carrying.erase(std::remove_if(carrying.begin(), carrying.end(),
                                      [&](const Bytes& frame) { return !ends_with(frame, raw); }),
                       carrying.end());
        ASSERT_EQ(carrying.size(), 1u);
        EXPECT_EQ(carrying[0][2], 0x02);
        // The byte at index 4 must be 3, the destination slot.
        EXPECT_EQ(carrying[0][4], 3);
        // None of the host's inbound frames carries the packet, so it did not pass through the
        // host.
        for (const Bytes& frame : room.relays().tcp().frames_routed_to(1)) {
            EXPECT_FALSE(ends_with(frame, raw));
        }
        EXPECT_THAT(room.host().engine().errors(), IsEmpty());
    }
}

TEST(SceneMultiplayerRoom, AFailedJoinAndTheHostsDisconnectReachTheGame) {
    {
        HostedRoom room(Road::DataPlane);
        std::string error;
        ASSERT_TRUE(room.start(error)) << error;
        QOPMultiplayerPeer* peer = room.host().new_peer(room.seams_for(2));
        godot::Dictionary context = room.relays().context_for("player-two");
        // Swaps in the descriptor for "stranger", so the data plane refuses this join.
        context["sdk_descriptor_json"] = to_godot_string(room.relays().descriptor_json("stranger"));
        ASSERT_EQ(room.host().connect_data_plane(peer, context), godot::OK);
        SceneMultiplayerModel model;
        ASSERT_TRUE(model.assign(peer));
        // Nothing pumps the room here, so model.poll() is what drives the peer.
        ASSERT_TRUE(qop::test::wait_until([&] {
            model.poll();
            return !model.signals().empty();
        }));
        // A failed join must raise connection_failed alone, with no connected or disconnected
        // signals.
        ASSERT_EQ(model.signals().size(), 1u);
        EXPECT_EQ(model.signals()[0].name, "connection_failed");
    }
    HostedRoom room(Road::DataPlane);
    room.use_scene_multiplayer();
    ASSERT_TRUE(room.start_playing());
    // The host removes slot 2 once all three are playing.
    room.peer(1)->_disconnect_peer(2, false);
    ASSERT_TRUE(room.pump_until_status(2, MultiplayerPeer::CONNECTION_DISCONNECTED));
    EXPECT_THAT(room.model(1).ids_of("peer_disconnected"), ElementsAre(2));
    // Slot 2 loses both others and then the server, which must be its last signal.
    EXPECT_THAT(room.model(2).ids_of("peer_disconnected"), UnorderedElementsAre(1, 3));
    EXPECT_EQ(room.model(2).signals().back().name, "server_disconnected");
    EXPECT_EQ(room.model(2).count_of("server_disconnected"), 1u);
    EXPECT_EQ(room.model(2).count_of("connection_failed"), 0u);
    EXPECT_TRUE(room.model(2).admitted().empty());
    // Slot 3 stays connected to the host.
    EXPECT_EQ(room.model(3).count_of("server_disconnected"), 0u);
    EXPECT_THAT(room.host().engine().errors(), IsEmpty());
}

}  // namespace
}  // namespace qop::godot_adapter::testing
