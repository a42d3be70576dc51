// A player whose relay traffic is written to hurt the others, sent by hand
// through the fake relay, against real peers: what one sender does must not
// cost another player its data, nor hand the game more in one poll than one
// read of the relay brings.

#include <algorithm>
#include <string>
#include <vector>

#include "hosted_room_fixture.hpp"
#include "support/test_waits.hpp"

namespace qop::godot_adapter::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t k16MiB = 16777216;

// A frame from a hostile player to slot 2, framed for the relay.
Bytes from_player(std::uint8_t sender, HandFrame frame) {
    frame.sender = sender;
    frame.target = 2;
    return qop::test::fake_relay_frame(hand_envelope(frame));
}

void append(Bytes& stream, const Bytes& more) {
    stream.insert(stream.end(), more.begin(), more.end());
}

// The first of the two fragments of a 2-byte message, which never completes.
HandFrame first_of_two_bytes(std::uint32_t message_id, std::uint64_t nonce) {
    HandFrame first;
    first.message_id = message_id;
    first.count = 2;
    first.total = 2;
    first.nonce = nonce;
    first.chunk = Bytes(1, 'x');
    return first;
}

// While slot 3 keeps its share of slot 2's reassembly table full of messages
// it never completes, and floods lone last fragments of 16 MiB messages that
// its next fragment breaks, the host's 1 MiB packets reach slot 2 whole.
TEST(RoomHostileSenders, AFlooderCannotCostAnotherPlayerItsReliablePackets) {
    HostedRoom room(Road::DataPlane);
    ASSERT_TRUE(room.start_playing());
    const std::uint64_t nonce = room.host_nonce();
    Bytes flood;
    for (std::uint32_t id = 1000; id < 1512; ++id) {
        HandFrame last;
        last.message_id = id;
        last.index = 1;
        last.count = 2;
        last.total = k16MiB;
        last.nonce = nonce;
        last.chunk = Bytes(1, 'y');
        HandFrame misfit = last;
        misfit.index = 0;
        append(flood, from_player(3, last));
        append(flood, from_player(3, misfit));
    }
    for (std::uint32_t id = 1; id <= 256; ++id) {
        append(flood, from_player(3, first_of_two_bytes(id, nonce)));
    }
    room.relays().tcp().send_raw(2, flood);

    std::vector<Bytes> sent;
    for (std::uint8_t seed = 0; seed < 3; ++seed) {
        sent.push_back(pattern_bytes(1 << 20, seed));
        ASSERT_EQ(room.driver(1).send(2, MultiplayerPeer::TRANSFER_MODE_RELIABLE, 0, sent.back()),
                  godot::OK);
    }
    ASSERT_TRUE(room.pump_until([&] { return room.received(2).size() >= sent.size(); }));
    room.pump_rounds(5);
    ASSERT_EQ(room.received(2).size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(room.received(2)[i].peer, 1);
        EXPECT_TRUE(room.received(2)[i].bytes == sent[i]) << "packet " << i;
    }
    EXPECT_EQ(room.peer(2)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
}

// Slots 3 and 4 together fill slot 2's reassembly table with messages they
// never complete, each its own half; the host, with nothing pending there,
// still gets every one of its 1 MiB packets to slot 2 whole.
TEST(RoomHostileSenders, TwoFloodersCannotFillTheTableAgainstAnotherPlayer) {
    qop::test::FakeRoomOptions options;
    options.seats.push_back({"tok-four", "player-four", 4});
    HostedRoom room(Road::DataPlane, options);
    ASSERT_TRUE(room.start_playing());
    const std::uint64_t nonce = room.host_nonce();
    Bytes flood;
    for (std::uint32_t id = 1; id <= 128; ++id) {
        for (const std::uint8_t sender : {3, 4}) {
            append(flood, from_player(sender, first_of_two_bytes(id, nonce)));
        }
    }
    // A whole packet after the flood shows that slot 2 has read all of it.
    HandFrame marker;
    marker.nonce = nonce;
    marker.chunk = Bytes(1, 'm');
    append(flood, from_player(3, marker));
    room.relays().tcp().send_raw(2, flood);
    ASSERT_TRUE(room.pump_until([&] { return room.received(2).size() == 1; }));
    ASSERT_EQ(room.received(2)[0].peer, 3);

    std::vector<Bytes> sent;
    for (std::uint8_t seed = 0; seed < 3; ++seed) {
        sent.push_back(pattern_bytes(1 << 20, seed));
        ASSERT_EQ(room.driver(1).send(2, MultiplayerPeer::TRANSFER_MODE_RELIABLE, 0, sent.back()),
                  godot::OK);
    }
    ASSERT_TRUE(room.pump_until([&] { return room.received(2).size() >= 1 + sent.size(); }));
    ASSERT_EQ(room.received(2).size(), 1 + sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(room.received(2)[1 + i].peer, 1);
        EXPECT_TRUE(room.received(2)[1 + i].bytes == sent[i]) << "packet " << i;
    }
}

// A client that held a full hold of frames before it learnt the nonce hands
// them to the game no faster than one relay read a poll, in order, and what
// came after the announce follows them.
TEST(RoomHostileSenders, HeldFramesReachTheGameASliceAPollInOrder) {
    HostedRoom room(Road::DataPlane);
    std::string error;
    ASSERT_TRUE(room.start(error)) << error;
    ASSERT_EQ(room.connect(2), godot::OK);
    ASSERT_TRUE(room.relays().tcp().wait_for_players(1, std::chrono::seconds(10)));
    room.pump_rounds(3);

    constexpr std::uint64_t kNonce = 0x5EED;
    constexpr std::size_t kHeld = 2048;
    constexpr std::size_t kAfter = 16;
    constexpr std::size_t kChunk = 4096;
    Bytes stream;
    const auto data = [&](std::uint32_t number) {
        HandFrame frame;
        frame.message_id = number;
        frame.sequence = number;
        frame.nonce = kNonce;
        frame.chunk = pattern_bytes(kChunk, static_cast<std::uint8_t>(number));
        put_be(frame.chunk, number, 4);
        return from_player(3, frame);
    };
    for (std::uint32_t n = 0; n < kHeld; ++n) {
        append(stream, data(n));
    }
    HandFrame announce;
    announce.sender = 1;
    announce.kind = 1;
    announce.nonce = kNonce;
    announce.chunk = Bytes{'{', '}'};  // it names nobody: every slot is present
    append(stream, qop::test::fake_relay_frame(hand_envelope(announce)));
    for (std::uint32_t n = kHeld; n < kHeld + kAfter; ++n) {
        append(stream, data(n));
    }
    room.relays().tcp().send_raw(2, stream);

    std::size_t most_in_one_poll = 0;
    std::vector<std::uint32_t> order;
    ASSERT_TRUE(qop::test::wait_until([&] {
        const std::vector<ReceivedPacket> got = room.driver(2).poll();
        std::size_t bytes = 0;
        for (const ReceivedPacket& packet : got) {
            bytes += packet.bytes.size();
            order.push_back(static_cast<std::uint32_t>(get_be(packet.bytes, kChunk, 4)));
        }
        most_in_one_poll = std::max(most_in_one_poll, bytes);
        return order.size() >= kHeld + kAfter;
    }));
    EXPECT_LE(most_in_one_poll, qop::network::kTcpPollReceiveBudgetBytes);
    std::vector<std::uint32_t> expected(kHeld + kAfter);
    for (std::uint32_t n = 0; n < expected.size(); ++n) {
        expected[n] = n;
    }
    EXPECT_EQ(order, expected);
}

// A client that floods the host with presence traffic costs it bounded work:
// at most a burst of announces and then a few a second, at most two new
// connections of its slot per announce period, and while the host's relay
// queue is full one announce waiting, however many came due.
TEST(RoomHostileSenders, PresenceTrafficCostsTheHostBoundedWork) {
    struct Row {
        const char* name;
        bool new_tokens;  // else slot 3's own token, and nonce 0
        bool queue_full;  // the relay stops reading the host meanwhile
        std::size_t most_announces;
    };
    const Row rows[] = {
        {"a thousand hellos that did not hear the nonce", false, false, 12},
        {"a thousand hellos with new tokens", true, false, 12},
        // Forty come due; one waits at a time.
        {"hellos that did not hear the nonce while the host's relay queue is full", false, true,
         12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostedRoom room(Road::DataPlane);
        ASSERT_TRUE(room.start_playing());
        const Bytes announce = announces(room.relays().tcp().frames_from(1)).back();
        // The announce's tokens follow its mask and first message id; slot 3's is the third.
        const std::uint64_t token_of_three = get_be(announce, 8 + 33 + 12 + 16, 8);
        if (row.queue_full) {
            room.relays().tcp().pause_reading(1);
            // Large packets fill the socket and the queue, the smallest its last room.
            for (const std::size_t size : {32000, 1}) {
                godot::Error put = godot::OK;
                for (int i = 0; i < 5000 && put == godot::OK; ++i) {
                    put = room.driver(1).send(2, Mode::TRANSFER_MODE_RELIABLE, 0,
                                              pattern_bytes(size, 9));
                }
                ASSERT_EQ(put, godot::ERR_BUSY);
            }
        }
        const std::size_t announced_before = announces(room.relays().tcp().frames_from(1)).size();
        // A second of the room's clock, a quarter at a time; with the queue
        // full ten seconds (less than the clients' patience), in which the
        // rate would let forty announces through. A share of the thousand
        // hellos comes each step.
        const int steps = row.queue_full ? 40 : 4;
        for (int step = 0; step < steps; ++step) {
            Bytes flood;
            for (int i = 0; i < 1000 / steps; ++i) {
                HandFrame hello = hand_session_announce(3, 1, 0);
                put_be(hello.chunk, row.new_tokens ? 0xF100 + step * 1000 + i : token_of_three, 8);
                append(flood, qop::test::fake_relay_frame(hand_envelope(hello)));
            }
            room.relays().tcp().send_raw(1, flood);
            room.clock().advance(250ms);
            room.pump_rounds(20);
            // Whatever room the host's socket made meanwhile is taken again.
            for (int i = 0; row.queue_full && i < 5000; ++i) {
                if (room.driver(1).send(2, Mode::TRANSFER_MODE_RELIABLE, 0, {1}) != godot::OK) {
                    break;
                }
            }
        }
        if (row.queue_full) {
            // Once a packet put after the flood arrives, whatever the host
            // queued before it has reached the relay.
            room.relays().tcp().resume_reading(1);
            ASSERT_TRUE(room.pump_until([&] {
                return room.driver(1).send(2, Mode::TRANSFER_MODE_RELIABLE, 0, {'e', 'n', 'd'}) ==
                       godot::OK;
            }));
            ASSERT_TRUE(room.pump_until([&] {
                return !room.received(2).empty() &&
                       room.received(2).back().bytes == Bytes{'e', 'n', 'd'};
            }));
        }
        room.pump_rounds(20);
        EXPECT_EQ(room.peer(1)->_get_connection_status(), MultiplayerPeer::CONNECTION_CONNECTED);
        EXPECT_LE(announces(room.relays().tcp().frames_from(1)).size() - announced_before,
                  row.most_announces);
        // The host's game sees slot 3 leave and join again at most twice.
        const std::vector<int64_t> joined = room.host().signalled(room.peer(1), "peer_connected");
        EXPECT_LE(std::count(joined.begin(), joined.end(), int64_t{3}), row.new_tokens ? 3 : 1);
    }
}

}  // namespace
}  // namespace qop::godot_adapter::testing
