#include <chrono>
#include <vector>

#include "hosted_room_fixture.hpp"

namespace qop::godot_adapter::testing {
namespace {

using namespace std::chrono_literals;

class RoomTimers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(room.start_playing());
        room.pump_rounds(10);
    }

    std::size_t pings_from(std::uint8_t slot) { return room.envelopes_from(slot, kPing); }
    std::size_t announces_from_host() {
        return announces(room.relays().tcp().frames_from(1)).size();
    }
    std::size_t hellos_from(std::uint8_t slot) {
        return hellos(room.relays().tcp().frames_from(slot)).size();
    }

    // Moves the room's clock and lets every peer run its timers.
    void after(std::chrono::nanoseconds step) {
        room.clock().advance(step);
        room.pump_rounds(5);
    }

    // Waits until the relay has seen everything the peers wrote.
    bool relay_sees(const std::function<bool()>& done) { return room.pump_until(done, 10000ms); }

    HostedRoom room{Road::DataPlane};
};

// Every peer speaks once an announce period (the host's announce, each
// client's hello), so that a silent one stands out, and pings the relay at
// once and then every thirty seconds.
TEST_F(RoomTimers, EveryPeerSpeaksEachAnnouncePeriodAndPingsEveryThirtySeconds) {
    ASSERT_TRUE(
        relay_sees([&] { return pings_from(1) == 1 && pings_from(2) == 1 && pings_from(3) == 1; }));
    const Bytes ping = {0x01, 0x0B, 0x00, 0x02, '{', '"', 't', 'r', 'a', 'n', 's', 'p',
                        'o',  'r',  't',  '"',  ':', '"', 't', 'c', 'p', '"', '}'};
    EXPECT_EQ(envelopes_of_kind(room.relays().tcp().frames_from(2), kPing).at(0), ping);
    // The host's latest announce names every slot present (1, 2 and 3), the
    // id it numbers its next packet with, and each connection's token.
    const Bytes announce = announces(room.relays().tcp().frames_from(1)).back();
    Bytes expected = {0x00, 0x01, 0x01, 0x01, 'G',  'P',  'P',  'G', 'Q', 'O', 'P',
                      'G',  0x01, 0x01, 0x02, 0x00, 0x00, 0,    0,   0,   0,   0,
                      0,    0,    0,    0x00, 0x00, 0x00, 0x01, 0,   0,   0,   36};
    put_be(expected, announced_nonce(announce), 8);
    put_be(expected, 0x07, 8);
    put_be(expected, 1, 4);
    ASSERT_EQ(announce.size(), expected.size() + 3 * 8);
    EXPECT_EQ(Bytes(announce.begin(), announce.begin() + expected.size()), expected);
    EXPECT_NE(announced_nonce(announce), 0u);
    for (std::size_t token = 0; token < 3; ++token) {
        EXPECT_NE(get_be(announce, expected.size() + 8 * token, 8), 0u);
    }
    const std::size_t announced = announces_from_host();
    const std::size_t said_hello = hellos_from(2);
    after(4999ms);
    EXPECT_EQ(announces_from_host(), announced);
    EXPECT_EQ(hellos_from(2), said_hello);
    after(1ms);
    ASSERT_TRUE(relay_sees([&] {
        return announces_from_host() == announced + 1 && hellos_from(2) == said_hello + 1;
    }));
    // A client's hello goes to the host alone: its nonce, and its token.
    const Bytes hello = hellos(room.relays().tcp().frames_from(2)).back();
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 8),
              (Bytes{0x00, 0x01, 0x00, 0x02, 'G', 'P', 'P', 'G'}));
    EXPECT_EQ(get_be(hello, 8 + 21, 4), 8u);
    EXPECT_EQ(get_be(hello, 8 + 25, 8), announced_nonce(announce));
    after(24999ms);
    EXPECT_EQ(pings_from(2), 1u);
    after(1ms);
    ASSERT_TRUE(relay_sees([&] { return pings_from(2) == 2 && pings_from(1) == 2; }));
    after(29s);
    EXPECT_EQ(pings_from(2), 2u);
    // Nobody treats a ping, an announce or a hello as data, and a long wait
    // between polls ends nobody.
    for (const std::uint8_t slot : room.slots()) {
        EXPECT_THAT(room.received(slot), IsEmpty());
        EXPECT_EQ(room.peer(slot)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
    }
}

TEST_F(RoomTimers, APartialMessageExpiresThirtySecondsAfterItsFirstFragment) {
    ASSERT_TRUE(relay_sees([&] { return announces_from_host() > 0; }));
    const std::uint64_t nonce = room.host_nonce();
    std::uint32_t message_id = 500;
    const auto frame_bytes = [&](std::uint32_t id, std::uint16_t index, std::uint16_t count,
                                 Bytes chunk, std::uint32_t total) {
        HandFrame frame;
        frame.message_id = id;
        frame.index = index;
        frame.count = count;
        frame.total = total;
        frame.nonce = nonce;
        frame.chunk = std::move(chunk);
        return qop::test::fake_relay_frame(hand_envelope(frame));
    };
    // Sends `bytes` to slot 2 followed by a one-frame marker packet and
    // returns what slot 2 received before the marker: the relay keeps order.
    const auto deliver = [&](Bytes bytes) {
        const Bytes marker = {0xEE, static_cast<std::uint8_t>(++message_id)};
        const Bytes framed_marker = frame_bytes(message_id, 0, 1, marker, 2);
        bytes.insert(bytes.end(), framed_marker.begin(), framed_marker.end());
        room.relays().tcp().send_raw(2, bytes);
        EXPECT_TRUE(room.pump_until(
            [&] { return !room.received(2).empty() && room.received(2).back().bytes == marker; }));
        std::vector<ReceivedPacket> before = room.received(2);
        before.pop_back();
        room.received(2).clear();
        return before;
    };
    struct Case {
        std::chrono::nanoseconds wait;
        bool delivered;
    };
    for (const Case& c : {Case{30s, true}, Case{30s + 1ns, false}}) {
        SCOPED_TRACE(c.wait.count());
        const std::uint32_t id = ++message_id;
        EXPECT_THAT(deliver(frame_bytes(id, 0, 2, {0, 0xAB}, 4)), IsEmpty());
        room.clock().advance(c.wait);
        const std::vector<ReceivedPacket> got = deliver(frame_bytes(id, 1, 2, {1, 0xAB}, 4));
        if (c.delivered) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].bytes, (Bytes{0, 0xAB, 1, 0xAB}));
            EXPECT_EQ(got[0].peer, 1);
        } else {
            EXPECT_THAT(got, IsEmpty());
        }
    }
}

}  // namespace
}  // namespace qop::godot_adapter::testing
