// An unreliable packet arrives whole whatever its size: one that a datagram
// of the UDP relay carries goes as one; a larger one, past the relay's
// negotiated limit or past what one UDP datagram can hold, goes over the
// reliable relay and arrives as a reliable packet.

#include <string>

#include "hosted_room_fixture.hpp"

namespace qop::godot_adapter::testing {
namespace {

// Client 2's data datagram: 8 header bytes and its 15-byte session id
// ("udp-session-2##"); its envelope to the host: 8 bytes; the frame header: 33.
constexpr std::size_t kLargestPacketInADatagram = 65507 - 8 - 15 - 8 - 33;

TEST(RoomDatagramLimits, AnUnreliablePacketArrivesWholeWhateverItsSize) {
    struct Row {
        const char* name;
        std::uint32_t relay_limit;
        std::uint32_t descriptor_limit;  // 0: the relay's
        std::size_t size;
        bool as_datagram;
    };
    const Row rows[] = {
        {"the largest under the relay's 1200 bytes", 1200, 0, 1200 - 33, true},
        {"over the relay's limit, which the descriptor allowed", 1200, 4000, 3000, false},
        {"4 KiB", 1200, 0, 4096, false},
        {"64 KiB", 1200, 0, 65536, false},
        {"the largest that one datagram carries", 70000, 0, kLargestPacketInADatagram, true},
        {"one byte beyond one datagram", 70000, 0, kLargestPacketInADatagram + 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qop::test::FakeRoomOptions options = qop::test::two_player_room();
        options.udp_payload_max_bytes = row.relay_limit;
        options.descriptor_udp_payload_max_bytes = row.descriptor_limit;
        HostedRoom room(Road::DataPlane, options);
        ASSERT_TRUE(room.start_playing());
        const Bytes packet = pattern_bytes(row.size, 5);
        EXPECT_EQ(room.driver(2).send(1, Mode::TRANSFER_MODE_UNRELIABLE, 0, packet), godot::OK);
        ASSERT_TRUE(room.pump_until([&] { return !room.received(1).empty(); }));
        room.pump_rounds(3);
        ASSERT_EQ(room.received(1).size(), 1u);
        EXPECT_TRUE(room.received(1)[0].bytes == packet);
        EXPECT_EQ(room.received(1)[0].mode,
                  row.as_datagram ? Mode::TRANSFER_MODE_UNRELIABLE : Mode::TRANSFER_MODE_RELIABLE);
        EXPECT_EQ(room.peer(2)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    }
}

}  // namespace
}  // namespace qop::godot_adapter::testing
