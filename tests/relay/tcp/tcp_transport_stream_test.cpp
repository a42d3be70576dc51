/*
 * Drives a real TCP transport against FakeTcpRelay and checks how it rebuilds length-prefixed
 * frames from the byte stream. The cases cover frames cut at arbitrary points, frames held back
 * half way, frames packed behind the handshake acknowledgement, streams faster than one poll may
 * hand out, and lengths at and past the negotiated limit. The fixture starts a fresh relay for
 * each test and joins clients by token. The relay thread writes raw bytes to a seat on the test's
 * behalf while the test thread polls the transport. Two tests wrap polling in an AllocationProbe
 * to bound what a hostile length prefix can make the reader allocate.
 */
#include <algorithm>
#include <random>

#include "relay/transports_to_poll.hpp"
#include "support/allocation_seam.hpp"
#include "tcp_test_room.hpp"

namespace qop::test {
namespace {

using network::make_tcp_transport;
using network::NetworkTransport;
using network::SendResult;
using network::TransportState;
using std::chrono::milliseconds;

class TcpStream : public ::testing::Test {
protected:
    // Each test gets its own relay. Tests that need other options call start_room again, which
    // replaces relay_ and so destroys, and thereby stops, the previous one.
    void SetUp() override { start_room(three_seat_room()); }

    void start_room(FakeTcpRelayOptions options) {
        relay_ = std::make_unique<FakeTcpRelay>(std::move(options));
        std::string error;
        ASSERT_TRUE(relay_->start(error)) << error;
    }

    // A frame_max of 0 goes through unchanged as the endpoint's frame_max_bytes, and
    // TheDefaultLimitIs65536 shows the transport then enforces 65536. A failed connect is only an
    // EXPECT, so the test carries on with an unconnected transport.
    std::unique_ptr<NetworkTransport> join(const std::string& token, std::uint32_t frame_max = 0) {
        auto transport = make_tcp_transport();
        std::string error;
        EXPECT_TRUE(transport->connect(relay_->endpoint(token, frame_max), error)) << error;
        return transport;
    }

    std::unique_ptr<FakeTcpRelay> relay_;
};

TEST_F(TcpStream, RandomSplitPointsIncludingInsideThePrefixDeliverWholeFrames) {
    auto guest = join("tok-guest");
    const Bytes first = pattern_bytes(700, 1);
    const Bytes second = pattern_bytes(5, 2);
    // The first frame is 4 + 700 = 704 bytes and the second 4 + 5 = 9, so wire is 713 bytes and
    // the second prefix sits at offsets 704 to 707.
    Bytes wire = fake_relay_frame(first);
    const Bytes tail = fake_relay_frame(second);
    wire.insert(wire.end(), tail.begin(), tail.end());

    // A fixed seed keeps the rounds repeatable.
    std::mt19937 random(7);
    for (int round = 0; round < 8; ++round) {
        // Always cut inside the first prefix and around the second one.
        std::vector<std::size_t> splits = {1 + random() % 3, 704 + random() % 4,
                                           1 + random() % wire.size()};
        // queue_pieces sorts the points and skips empty pieces, so unordered or repeated splits do
        // no harm, and each piece leaves 2 ms after the one before. Splits 2, 705 and 400, for
        // instance, send [0,2), [2,400), [400,705) and [705,713).
        relay_->send_raw(2, wire, splits, milliseconds(2));
        Frames frames;
        std::string error;
        // frames is fresh each round, so a frame left over or repeated from an earlier round shows
        // up as a mismatch.
        ASSERT_TRUE(poll_until(*guest, frames, error, [&] { return frames.size() >= 2; })) << error;
        EXPECT_EQ(frames, (Frames{first, second})) << "round " << round;
    }
}

TEST_F(TcpStream, AFrameHeldBackHalfWayIsDeliveredByALaterPoll) {
    auto guest = join("tok-guest");
    const Bytes payload = pattern_bytes(300, 9);
    const Bytes wire = fake_relay_frame(payload);
    // Only the first two bytes of the four-byte prefix go out, so the reader cannot even learn the
    // length yet.
    relay_->send_raw(2, Bytes(wire.begin(), wire.begin() + 2));
    // Waiting until the relay's queue for the seat is empty makes sure the half prefix has been
    // sent before the polls start.
    ASSERT_TRUE(relay_->wait_until_written(2, kWaitLimit));
    Frames frames;
    std::string error;
    // Polls over a partial prefix must succeed, yield nothing and keep the two bytes for later.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(guest->poll(frames, error)) << error;
    }
    EXPECT_TRUE(frames.empty());
    relay_->send_raw(2, Bytes(wire.begin() + 2, wire.end()));
    ASSERT_TRUE(poll_until(*guest, frames, error, [&] { return !frames.empty(); })) << error;
    EXPECT_EQ(frames, Frames{payload});
}

TEST_F(TcpStream, AcknowledgementAndDataInOneWrite) {
    auto options = three_seat_room();
    const Bytes early = {0x00, 0x02, 0x01, 0x01, 'h', 'i'};
    const Bytes early2 = {0x00, 0x02, 0x01, 0x01, '!'};
    // answer_handshake appends after_ack to the acknowledgement reply and queues them together, so
    // the ack and both data frames leave in one write unless the options trickle the ack.
    options.after_ack = fake_relay_frame(early);
    const Bytes second = fake_relay_frame(early2);
    options.after_ack.insert(options.after_ack.end(), second.begin(), second.end());
    start_room(options);
    auto guest = join("tok-guest");
    Frames frames;
    std::string error;
    ASSERT_TRUE(poll_until(*guest, frames, error, [&] { return frames.size() >= 2; })) << error;
    EXPECT_EQ(frames, (Frames{early, early2}));
}

// Frames of 64 bytes on the wire, each payload led by its big-endian number.
Bytes numbered_frames(std::uint32_t first, std::uint32_t count) {
    Bytes wire;
    // Each frame is 64 bytes: a 4-byte prefix plus a 60-byte payload.
    wire.reserve(static_cast<std::size_t>(count) * 64);
    for (std::uint32_t n = first; n < first + count; ++n) {
        Bytes payload = pattern_bytes(60, static_cast<std::uint8_t>(n));
        // Bytes 0 to 3 of the payload carry n big-endian, so n = 258 gives 00 00 01 02. The rest
        // keeps the pattern_bytes content, seeded by the low byte of n.
        for (int i = 0; i < 4; ++i) {
            payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        }
        const Bytes frame = fake_relay_frame(payload);
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    return wire;
}

TEST_F(TcpStream, ARelayThatKeepsStreamingLetsEveryPollReturnAndLosesNothing) {
    auto guest = join("tok-guest");
    // Three times the budget of one poll, in small frames that cost the
    // reader more than the relay, which only copies them into its socket.
    const auto total = static_cast<std::uint32_t>(3 * network::kTcpPollReceiveBudgetBytes / 64);
    // All frames go in one queued piece, which the relay writes in as many send calls as the
    // socket accepts.
    relay_->send_raw(2, numbered_frames(0, total));
    std::uint32_t expected = 0;
    std::size_t most_in_one_poll = 0;
    std::string error;
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    // A failed poll ends the loop early, and the EXPECTs below report error.
    while (expected < total && std::chrono::steady_clock::now() < give_up) {
        Frames frames;
        if (!guest->poll(frames, error)) {
            break;
        }
        most_in_one_poll = std::max(most_in_one_poll, frames.size());
        for (const Bytes& frame : frames) {
            ASSERT_EQ(frame.size(), 60u);
            // Rebuilds the number that numbered_frames wrote, so a skipped, repeated or reordered
            // frame fails at once.
            const std::uint32_t number = (std::uint32_t{frame[0]} << 24) |
                                         (std::uint32_t{frame[1]} << 16) |
                                         (std::uint32_t{frame[2]} << 8) | frame[3];
            ASSERT_EQ(number, expected) << "frames are delivered whole and in order";
            ++expected;
        }
    }
    EXPECT_EQ(expected, total) << error;
    EXPECT_EQ(guest->state(), TransportState::Connected);
    // The budget, and at most the one frame that an earlier poll left half read.
    EXPECT_LE(most_in_one_poll * 64, network::kTcpPollReceiveBudgetBytes + 64);
}

// A flood of the smallest frames is handed out a bounded number at a time.
// The test polls only when the readiness check says so, as the peer does:
// frames a poll left in the reader must not wait for more bytes to arrive.
TEST_F(TcpStream, AFloodOfTinyFramesIsDeliveredInOrderABoundedNumberAPoll) {
    auto guest = join("tok-guest");
    // Each poll hands out at most kTcpPollReceiveFrameBudget frames, so five budgets plus 123
    // frames need at least six polls. The polls_with_frames check below asserts exactly that.
    constexpr std::uint32_t kTotal = 5 * network::kTcpPollReceiveFrameBudget + 123;
    Bytes wire;
    for (std::uint32_t n = 0; n < kTotal; ++n) {
        // Each frame is 6 bytes: the prefix and the low 16 bits of n, big-endian.
        const Bytes frame = fake_relay_frame(
            Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    relay_->send_raw(2, std::move(wire));
    std::uint32_t expected = 0;
    std::size_t polls_with_frames = 0;
    std::string error;
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (expected < kTotal && std::chrono::steady_clock::now() < give_up) {
        const NetworkTransport* const transports[] = {guest.get()};
        bool need_poll = false;
        // need_poll is the only signal the loop acts on. If frames buffered in the reader did not
        // set it, the loop would spin until kWaitLimit and leave them undelivered.
        network::find_transports_to_poll(transports, 1, &need_poll);
        if (!need_poll) {
            std::this_thread::yield();
            continue;
        }
        Frames frames;
        ASSERT_TRUE(guest->poll(frames, error)) << error;
        ASSERT_LE(frames.size(), network::kTcpPollReceiveFrameBudget);
        polls_with_frames += frames.empty() ? 0 : 1;
        for (const Bytes& frame : frames) {
            ASSERT_EQ(frame, (Bytes{static_cast<std::uint8_t>(expected >> 8),
                                    static_cast<std::uint8_t>(expected)}));
            ++expected;
        }
    }
    EXPECT_EQ(expected, kTotal) << "every frame, in order, without more bytes behind them";
    EXPECT_GE(polls_with_frames, 6u);
    EXPECT_EQ(guest->state(), TransportState::Connected);
}

TEST_F(TcpStream, AFrameOfExactlyTheLimitPassesBothWaysAndOneMoreByteDoesNot) {
    auto host = join("tok-host", 1000);
    auto guest = join("tok-guest", 1000);
    std::string error;
    // One byte over the 1000-byte limit is refused before sending and leaves the transport
    // Connected.
    EXPECT_EQ(host->send(Bytes(1001, 7), error), SendResult::OverLimit);
    EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit");
    // An empty frame is refused as OverLimit too.
    EXPECT_EQ(host->send(Bytes(), error), SendResult::OverLimit);
    EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit");
    EXPECT_EQ(host->state(), TransportState::Connected);

    // By the test's name this envelope is exactly 1000 bytes, the largest frame either side
    // accepts.
    const Bytes at_limit = broadcast_envelope(1, pattern_bytes(996, 3));
    ASSERT_EQ(host->send(at_limit, error), SendResult::Sent) << error;
    Frames host_frames;
    Frames guest_frames;
    // The condition polls host as well, and a failed host poll ends the wait as false.
    ASSERT_TRUE(poll_until(*guest, guest_frames, error, [&] {
        return host->poll(host_frames, error) && !guest_frames.empty();
    })) << error;
    EXPECT_EQ(guest_frames, Frames{at_limit});
}

TEST_F(TcpStream, TheDefaultLimitIs65536) {
    auto host = join("tok-host", 0);
    std::string error;
    EXPECT_EQ(host->send(Bytes(65536, 1), error), SendResult::Sent) << error;
    EXPECT_EQ(host->send(Bytes(65537, 1), error), SendResult::OverLimit);
    EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit");
}

struct HostilePrefix {
    const char* name;
    Bytes bytes;
};

TEST_F(TcpStream, HostileLengthPrefixesEndTheTransportWithoutLargeAllocations) {
    // 0x000003E9 is 1001, one over the 1000 limit, while 0 and 0xFFFFFFFF are the two ends of the
    // range. Each prefix is followed by two bytes that must never form a frame.
    const std::vector<HostilePrefix> cases = {
        {"zero", {0x00, 0x00, 0x00, 0x00, 1, 2}},
        {"limit plus one", {0x00, 0x00, 0x03, 0xE9, 1, 2}},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
    };
    for (const auto& c : cases) {
        // Each round joins a new guest under the same token. answer_handshake cuts off any live
        // connection still holding that seat, so the new guest holds it.
        auto guest = join("tok-guest", 1000);
        // A good frame first: it is still handed out.
        Bytes wire = fake_relay_frame(Bytes{'o', 'k'});
        wire.insert(wire.end(), c.bytes.begin(), c.bytes.end());
        relay_->send_raw(2, wire);
        Frames frames;
        std::string error;
        // The probe starts after the bytes are queued, so it measures only what this thread
        // allocates while polling. The relay thread has its own thread-local flags.
        const AllocationProbe probe;
        EXPECT_FALSE(poll_until(*guest, frames, error, [] { return false; })) << c.name;
        EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit") << c.name;
        EXPECT_EQ(guest->state(), TransportState::Failed) << c.name;
        EXPECT_EQ(frames, Frames{Bytes({'o', 'k'})}) << c.name;
        // A reader that trusted the all-ones prefix would ask for about 4 GiB, while the bound
        // here is 1 MiB.
        EXPECT_LT(probe.largest(), 1u << 20) << c.name;
    }
}

TEST_F(TcpStream, AHugeAnnouncedFrameUnderAHugeLimitOnlyCostsWhatArrives) {
    // 0xFFFFFFF0 is below this limit, so the prefix passes the check. Only the close after three
    // payload bytes ends the transport.
    auto guest = join("tok-guest", 0xFFFFFFFF);
    relay_->send_raw_then_close(2, {0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3});
    Frames frames;
    std::string error;
    const AllocationProbe probe;
    EXPECT_FALSE(poll_until(*guest, frames, error, [] { return false; }));
    EXPECT_EQ(error, "TCP transport closed");
    EXPECT_LT(probe.largest(), 1u << 20);
}

TEST_F(TcpStream, TheRelayClosingMidFrameEndsTheTransport) {
    auto guest = join("tok-guest");
    Bytes wire = fake_relay_frame(Bytes{'w', 'h', 'o', 'l', 'e'});
    // This prefix announces 256 bytes, but only three follow before the relay closes.
    const Bytes partial = {0x00, 0x00, 0x01, 0x00, 'p', 'a', 'r'};
    wire.insert(wire.end(), partial.begin(), partial.end());
    relay_->send_raw_then_close(2, wire);
    Frames frames;
    std::string error;
    EXPECT_FALSE(poll_until(*guest, frames, error, [] { return false; }));
    EXPECT_EQ(error, "TCP transport closed");
    EXPECT_EQ(guest->state(), TransportState::Failed);
    // The whole frame that came before the close is not lost.
    EXPECT_EQ(frames, Frames{Bytes({'w', 'h', 'o', 'l', 'e'})});
    // Once failed, poll keeps returning false and leaves error untouched.
    error = "unchanged";
    EXPECT_FALSE(guest->poll(frames, error));
    EXPECT_EQ(error, "unchanged");
}

TEST_F(TcpStream, TheRelayForwardsByRoute) {
    auto host = join("tok-host");
    auto guest = join("tok-guest");
    auto third = join("tok-third");
    // Routing reaches only seats that have finished the handshake, so all three must be in before
    // the first send.
    ASSERT_TRUE(relay_->wait_for_players(3, kWaitLimit));
    const Bytes to_host = {0x00, 0x02, 0x00, 0x02, 'h'};
    const Bytes to_all = {0x00, 0x02, 0x01, 0x01, 'b'};
    const Bytes to_three = {0x00, 0x02, 0x02, 0x01, 0x03, 'd'};
    const Bytes to_mask = {0x00, 0x02, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x03, 'm'};
    std::string error;
    ASSERT_EQ(guest->send(to_host, error), SendResult::Sent);
    ASSERT_EQ(host->send(to_all, error), SendResult::Sent);
    ASSERT_EQ(host->send(to_three, error), SendResult::Sent);
    ASSERT_EQ(third->send(to_mask, error), SendResult::Sent);
    Frames at_host;
    Frames at_guest;
    Frames at_third;
    ASSERT_TRUE(poll_until(*host, at_host, error, [&] {
        return guest->poll(at_guest, error) && third->poll(at_third, error) &&
               at_host.size() >= 2 && at_guest.size() >= 2 && at_third.size() >= 2;
    })) << error;
    // Frames from different senders may interleave either way.
    for (Frames* frames : {&at_host, &at_guest, &at_third}) {
        // The expected lists are written in sorted order, so sorting both sides compares them as
        // collections of frames.
        std::sort(frames->begin(), frames->end());
    }
    EXPECT_EQ(at_host, (Frames{to_host, to_mask}));
    EXPECT_EQ(at_guest, (Frames{to_all, to_mask}));
    EXPECT_EQ(at_third, (Frames{to_all, to_three}));
}

}  // namespace
}  // namespace qop::test
