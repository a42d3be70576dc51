/*
 * These tests check the Windows named-pipe DesktopTransport against a test pipe server, using
 * frames of a four-byte little-endian length followed by the payload. The NamedPipeConnection
 * fixture provides a connected transport and server, and connect() gives a fresh pair for tests
 * that loop over cases. Server-side reads and writes run on helper threads where a send or receive
 * could wait on the other side. The tests cover byte order, large and empty frames, splitting,
 * out-of-range lengths, stalls, wake and cancel, and closing from either end. Builds for other
 * platforms get a single skipped test.
 */
#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>

#include "named_pipe_connection.hpp"
#include "pipe_test_helpers.hpp"

namespace qop::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::elapsed_ms;
using testing::receive_until_not_idle;
using Bytes = std::vector<std::uint8_t>;

// Each byte's value depends on its position, so a lost or shifted byte shows up as a mismatch.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);
    }
    return bytes;
}

// head is taken by value, so it can be appended to and returned without touching the caller's
// copy.
Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct SizeCase {
    std::size_t size;
    Bytes header;  // the length as the wire carries it
};

const SizeCase kSizes[] = {
    {1, {0x01, 0x00, 0x00, 0x00}},
    {1 << 20, {0x00, 0x00, 0x10, 0x00}},  // 1 MiB: far more than the pipe buffer
};

using NamedPipeFramesTest = testing::NamedPipeConnection;

// A transport that never connected reports Closed on receive without touching the error. A send
// fails with a retryable channel error whose message carries the system text for 233.
TEST(NamedPipeTransportStateTest, NeverConnectedTransportIsClosedAndCannotSend) {
    auto transport = make_named_pipe_transport();
    Bytes out;
    SdkError error;
    error.code = "UNTOUCHED";
    EXPECT_EQ(transport->receive_frame(out, 1000, error), ReceiveResult::Closed);
    EXPECT_EQ(error.code, "UNTOUCHED");
    EXPECT_FALSE(transport->send_frame({1}, error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    EXPECT_EQ(error.message,
              testing::with_system_text("Desktop session pipe is not connected", 233));
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
}

TEST_F(NamedPipeFramesTest, ClientFramesArriveWithALittleEndianLength) {
    for (const SizeCase& c : kSizes) {
        const Bytes payload = pattern(c.size);
        Bytes header;
        Bytes received;
        // The reader runs on its own thread because sending the 1 MiB frame can block until the
        // server drains the pipe.
        std::thread reader([&] {
            if (server->read_exact(4, header)) {
                server->read_exact(c.size, received);
            }
        });
        SdkError error;
        EXPECT_TRUE(transport->send_frame(payload, error)) << error.message;
        reader.join();
        EXPECT_EQ(header, c.header) << c.size;
        EXPECT_TRUE(received == payload) << c.size;
    }
}

TEST_F(NamedPipeFramesTest, ServerFramesAreReadWhole) {
    for (const SizeCase& c : kSizes) {
        const Bytes payload = pattern(c.size);
        // The writer runs on its own thread for the same reason, while the transport reads.
        std::thread writer([&] { server->write_bytes(concat(c.header, payload)); });
        Bytes out;
        SdkError error;
        EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Frame)
            << error.message;
        writer.join();
        EXPECT_TRUE(out == payload) << c.size;
    }
}

TEST_F(NamedPipeFramesTest, EmptyPayloadIsSentAsAZeroLength) {
    Bytes header;
    std::thread reader([&] { server->read_exact(4, header); });
    SdkError error;
    // An empty payload is still sent as a four-byte header.
    EXPECT_TRUE(transport->send_frame({}, error));
    reader.join();
    EXPECT_EQ(header, (Bytes{0, 0, 0, 0}));
}

TEST_F(NamedPipeFramesTest, FramesWrittenTogetherAndTrickledComeApartInOrder) {
    // Three frames of 2, 1 and 3 bytes. The first write holds exactly the first two frames (6 + 5
    // = 11 bytes), and the third frame then trickles in one byte every 5 ms.
    const Bytes both = {2, 0, 0, 0, 0xA1, 0xA2, 1, 0, 0, 0, 0xB1, 3, 0, 0, 0, 0xC1, 0xC2, 0xC3};
    std::thread writer([&] {
        server->write_bytes(Bytes(both.begin(), both.begin() + 11));
        for (std::size_t i = 11; i < both.size(); ++i) {
            std::this_thread::sleep_for(5ms);
            server->write_bytes({both[i]});
        }
    });
    const Bytes expected[] = {{0xA1, 0xA2}, {0xB1}, {0xC1, 0xC2, 0xC3}};
    for (const Bytes& frame : expected) {
        Bytes out;
        SdkError error;
        EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Frame);
        EXPECT_EQ(out, frame);
    }
    writer.join();
}

TEST_F(NamedPipeFramesTest, NothingWaitingIsIdleWithoutTouchingTheError) {
    Bytes out = {9};
    SdkError error;
    error.code = "UNTOUCHED";
    EXPECT_EQ(transport->receive_frame(out, 30, error), ReceiveResult::Idle);
    // A 30 ms wait and a -1 wait both return Idle, and neither out nor the error is changed.
    EXPECT_EQ(transport->receive_frame(out, -1, error), ReceiveResult::Idle);
    EXPECT_EQ(error.code, "UNTOUCHED");
    EXPECT_EQ(out, Bytes{9});
}

TEST_F(NamedPipeFramesTest, LengthsOutOfRangeAreRefusedBeforeAnyAllocation) {
    // Zero and each length above the accepted range are refused with a non-retryable validation
    // error.
    const Bytes headers[] = {
        {0x00, 0x00, 0x00, 0x00},  // 0
        {0x01, 0x00, 0x00, 0x01},  // 16,777,217
        {0xFF, 0xFF, 0xFF, 0xFF},  // 4,294,967,295
        {0x00, 0x00, 0x00, 0x80},  // 2,147,483,648
    };
    for (const Bytes& header : headers) {
        // Each header gets a fresh connection, so one refused frame cannot affect the next.
        connect();
        ASSERT_TRUE(server->write_bytes(concat(header, {1, 2, 3})));
        Bytes out = {7};
        SdkError error;
        EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Error);
        EXPECT_EQ(error.code, "INVALID_PROTOBUF_PAYLOAD");
        EXPECT_EQ(error.message, "Desktop session frame length is invalid");
        EXPECT_EQ(error.category, "validation");
        EXPECT_FALSE(error.retryable);
        EXPECT_EQ(out, Bytes{7});
        // out keeps its single element and capacity 1, showing that no buffer was sized from the
        // refused header.
        EXPECT_EQ(out.capacity(), 1u);
    }
}

TEST_F(NamedPipeFramesTest, StalledFrameEndsWithTheReadTimeOut) {
    const struct {
        Bytes bytes;
        std::chrono::milliseconds gap;  // written one byte at a time, or at once
    } stalls[] = {
        {{0x0A, 0x00, 0x00, 0x00, 1, 2, 3}, 0ms},  // inside the payload
        {{0x0A, 0x00}, 0ms},                       // inside the header
        // Each byte well within the time-out, the whole frame far beyond it.
        {{0x0A, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100ms},
    };
    for (const auto& stall : stalls) {
        // The Error must not come before 250 ms have passed, just under the 300 given to connect.
        connect(300);
        std::atomic<bool> read_over{false};
        std::thread writer([&] {
            // A zero gap writes all the bytes in one step; otherwise one byte goes per step. For
            // the 14-byte case that is 1.3 s in all.
            const std::size_t step = stall.gap == 0ms ? stall.bytes.size() : 1;
            // read_over stops the writer once the receive has failed, so the join does not sit
            // through the remaining gaps.
            for (std::size_t i = 0; i < stall.bytes.size() && !read_over.load(); i += step) {
                std::this_thread::sleep_for(i == 0 ? 0ms : stall.gap);
                server->write_bytes(Bytes(stall.bytes.begin() + i, stall.bytes.begin() + i + step));
            }
        });
        Bytes out;
        SdkError error;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Error);
        EXPECT_GE(elapsed_ms(start), 250);
        read_over.store(true);
        writer.join();
        EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
        EXPECT_EQ(error.message,
                  testing::with_system_text("Timed out reading desktop session pipe", 1460));
        EXPECT_EQ(error.category, "channel");
        EXPECT_TRUE(error.retryable);
    }
}

TEST_F(NamedPipeFramesTest, StalledFrameIsPartialAtEachPollAndKeptUntilItEnds) {
    struct Case {
        const char* name;
        std::function<void(qop::test::TestPipeServer&, DesktopTransport&)> end_stall;
        ReceiveResult result;
        Bytes payload;
    };
    const Case cases[] = {
        {"rest arrives",
         [](qop::test::TestPipeServer& s, DesktopTransport&) {
             s.write_bytes({3, 4, 5});
         },
         ReceiveResult::Frame,
         {1, 2, 3, 4, 5}},
        {"server closes",
         [](qop::test::TestPipeServer& s, DesktopTransport&) { s.close(); },
         ReceiveResult::Closed,
         {9}},
        {"cancel",
         [](qop::test::TestPipeServer&, DesktopTransport& t) { t.cancel(); },
         ReceiveResult::Closed,
         {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        // The header, the length inside it cut in two, and part of the payload.
        ASSERT_TRUE(server->write_bytes({5, 0}));
        ASSERT_TRUE(server->write_bytes({0, 0, 1, 2}));
        Bytes out = {9};
        SdkError error;
        error.code = "UNTOUCHED";
        // The polls end inside the frame, far before the read time-out; a
        // wake ends one too.
        const Clock::time_point start = Clock::now();
        // Each short poll returns Partial, keeps the bytes read so far, and leaves out as {9}.
        EXPECT_EQ(transport->receive_frame(out, 20, error), ReceiveResult::Partial);
        EXPECT_EQ(transport->receive_frame(out, 20, error), ReceiveResult::Partial);
        transport->wake();
        // After wake, even a 30000 ms poll returns Partial promptly, which the 3000 ms bound
        // checks.
        EXPECT_EQ(transport->receive_frame(out, 30000, error), ReceiveResult::Partial);
        EXPECT_LT(elapsed_ms(start), 3000);
        EXPECT_EQ(out, Bytes{9});

        // Only the rest arriving produces the 5-byte frame. Closing and cancel both give Closed
        // with out unchanged, and no case sets the error.
        c.end_stall(*server, *transport);
        EXPECT_EQ(receive_until_not_idle(*transport, out, error), c.result);
        EXPECT_EQ(out, c.payload);
        EXPECT_EQ(error.code, "UNTOUCHED");
    }
}

// A frame followed by a close is delivered before Closed is reported.
TEST_F(NamedPipeFramesTest, ServerThatWritesOneFrameAndClosesGivesFrameThenClosed) {
    ASSERT_TRUE(server->write_bytes({3, 0, 0, 0, 0x10, 0x20, 0x30}));
    server->close();
    Bytes out;
    SdkError error;
    error.code = "UNTOUCHED";
    EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Frame);
    EXPECT_EQ(out, (Bytes{0x10, 0x20, 0x30}));
    EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Closed);
    EXPECT_EQ(error.code, "UNTOUCHED");
}

// A close with only 2 of the 10 payload bytes sent gives Closed, not Error.
TEST_F(NamedPipeFramesTest, ServerClosingInsideAFrameGivesClosed) {
    ASSERT_TRUE(server->write_bytes({10, 0, 0, 0, 1, 2}));
    server->close();
    Bytes out;
    SdkError error;
    EXPECT_EQ(receive_until_not_idle(*transport, out, error), ReceiveResult::Closed);
}

TEST_F(NamedPipeFramesTest, WritingAfterTheServerClosedIsAnError) {
    server->close();
    SdkError error;
    EXPECT_FALSE(transport->send_frame({1, 2, 3}, error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    // rfind at 0 checks only the prefix, since the text after it is not fixed.
    EXPECT_EQ(error.message.rfind("Could not write desktop session pipe", 0), 0u) << error.message;
    EXPECT_TRUE(error.retryable);
}

// After close, send fails with the same not-connected error as before connecting, receive reports
// Closed, and the server's one-byte read fails within 2000 ms.
TEST_F(NamedPipeFramesTest, ClosedTransportNeitherSendsNorReceives) {
    transport->close();
    SdkError error;
    EXPECT_FALSE(transport->send_frame({1}, error));
    EXPECT_EQ(error.message,
              testing::with_system_text("Desktop session pipe is not connected", 233));
    Bytes out;
    EXPECT_EQ(transport->receive_frame(out, 1000, error), ReceiveResult::Closed);
    // The server sees the client go away.
    Bytes ignored;
    EXPECT_FALSE(server->read_exact(1, ignored, 2000ms));
}

}  // namespace
}  // namespace qop::desktop

#else

TEST(NamedPipeFramesTest, NeedsWindowsNamedPipes) {
    GTEST_SKIP() << "named pipes exist only on Windows";
}

#endif
