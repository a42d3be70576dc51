/*
 * Tests how a TCP byte stream is split into frames, each a 4-byte big-endian length followed by
 * that many bytes. ReliableFrameReader is fed with append. Its cut appends complete frames to the
 * caller's list and keeps partial bytes buffered across calls. set_frame_limit caps the accepted
 * length. The free function cut_reliable_frames does one pass over a buffer under a given limit
 * and reports the bytes it consumed. AllocationProbe measures the largest allocation made while it
 * is alive, to show that a claimed length is not reserved in advance.
 */
#include "relay/reliable_frame_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/allocation_seam.hpp"

namespace qop::network {
namespace {

using qop::test::AllocationProbe;
using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;

// Two frames written out by hand: lengths 3 and 1, big-endian.
const Bytes kTwoFrames = {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x01, 'z'};

TEST(ReliableFrameReader, TwoFramesInOneReadComeOutInOrder) {
    ReliableFrameReader reader;
    reader.append(kTwoFrames.data(), kTwoFrames.size());
    Frames frames;
    std::string error;
    ASSERT_TRUE(reader.cut(frames, error));
    EXPECT_EQ(frames, (Frames{{'a', 'b', 'c'}, {'z'}}));
    // Nothing is left buffered once both frames are cut.
    EXPECT_EQ(reader.buffered_bytes(), 0u);
}

TEST(ReliableFrameReader, EverySplitPointIncludingInsideThePrefixDeliversTheSameFrames) {
    // Split goes from 0 (an empty first append) to 12 (an empty second one), and includes splits
    // at 1 to 3 inside the first prefix.
    for (std::size_t split = 0; split <= kTwoFrames.size(); ++split) {
        ReliableFrameReader reader;
        Frames frames;
        std::string error;
        reader.append(kTwoFrames.data(), split);
        // The first cut may produce no frame or only the first one; frames accumulates across both
        // cuts.
        ASSERT_TRUE(reader.cut(frames, error));
        reader.append(kTwoFrames.data() + split, kTwoFrames.size() - split);
        ASSERT_TRUE(reader.cut(frames, error));
        EXPECT_EQ(frames, (Frames{{'a', 'b', 'c'}, {'z'}})) << "split at " << split;
    }
}

TEST(ReliableFrameReader, RandomChunkingOfAManyFrameStreamIsLossless) {
    // A fixed seed makes any failure reproduce.
    std::mt19937 random(20261209);
    Frames sent;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        // Payloads are 1 to 700 bytes, never empty and never above the 700-byte limit set below.
        Bytes payload(1 + random() % 700);
        for (auto& byte : payload) {
            byte = static_cast<std::uint8_t>(random());
        }
        const auto n = static_cast<std::uint32_t>(payload.size());
        stream.insert(stream.end(),
                      {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        stream.insert(stream.end(), payload.begin(), payload.end());
        sent.push_back(std::move(payload));
    }
    for (int round = 0; round < 20; ++round) {
        ReliableFrameReader reader;
        // The limit equals the largest payload, so every frame is legal while sitting right at the
        // boundary.
        reader.set_frame_limit(700);
        Frames received;
        std::string error;
        std::size_t offset = 0;
        while (offset < stream.size()) {
            // Chunks of 1 to 9 bytes often split a length prefix across appends.
            const std::size_t step =
                std::min<std::size_t>(1 + random() % 9, stream.size() - offset);
            reader.append(stream.data() + offset, step);
            ASSERT_TRUE(reader.cut(received, error));
            offset += step;
        }
        EXPECT_EQ(received, sent);
        EXPECT_EQ(reader.buffered_bytes(), 0u);
    }
}

TEST(ReliableFrameReader, AFrameOfExactlyTheLimitIsAcceptedAndOneMoreIsNot) {
    const Bytes at_limit = {0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4};
    Frames frames;
    std::size_t consumed = 0;
    std::string error;
    // The arguments are the buffer, its size, the limit, the output list, the consumed count and
    // the error. A length of 4 under limit 4 is accepted.
    ASSERT_TRUE(cut_reliable_frames(at_limit.data(), at_limit.size(), 4, frames, consumed, error));
    EXPECT_EQ(consumed, at_limit.size());
    ASSERT_EQ(frames.size(), 1u);
    // The same frame under limit 3 fails with the limit error.
    EXPECT_FALSE(cut_reliable_frames(at_limit.data(), at_limit.size(), 3, frames, consumed, error));
    EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit");
}

struct HostilePrefix {
    const char* name;
    Bytes bytes;
    std::uint32_t limit;
};

TEST(ReliableFrameReader, HostileLengthPrefixesFailWithoutAllocatingWhatTheyClaim) {
    // A zero length is rejected with the same limit message. 0x00010001 is 65537, one over 65536,
    // and 0xFFFFFFFE is one short of the all-ones value.
    const std::vector<HostilePrefix> cases = {
        {"zero", {0x00, 0x00, 0x00, 0x00, 'x'}, 65536},
        {"limit plus one", {0x00, 0x01, 0x00, 0x01, 'x'}, 65536},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 'x'}, 65536},
        {"all ones above a 4 GiB limit", {0xFF, 0xFF, 0xFF, 0xFF, 'x'}, 0xFFFFFFFE},
    };
    for (const auto& c : cases) {
        ReliableFrameReader reader;
        reader.set_frame_limit(c.limit);
        Frames frames;
        std::string error;
        // Any allocation from here on is measured; staying under 4096 bytes shows the claimed
        // length was never reserved.
        const AllocationProbe probe;
        reader.append(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(reader.cut(frames, error)) << c.name;
        EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit") << c.name;
        EXPECT_LT(probe.largest(), 4096u) << c.name;
    }
}

TEST(ReliableFrameReader, AnAllOnesPrefixUnderAFullLimitWaitsForBytesInsteadOfReserving) {
    const Bytes prefix = {0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};
    ReliableFrameReader reader;
    // At this limit, the all-ones length of 4294967295 is legal, so the reader must wait for more
    // data.
    reader.set_frame_limit(0xFFFFFFFF);
    Frames frames;
    std::string error;
    const AllocationProbe probe;
    reader.append(prefix.data(), prefix.size());
    // Waiting is not an error: cut succeeds with no frames and keeps all 6 bytes buffered.
    EXPECT_TRUE(reader.cut(frames, error));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(reader.buffered_bytes(), prefix.size());
    EXPECT_LT(probe.largest(), 4096u);
}

TEST(ReliableFrameReader, FramesBeforeAnInvalidPrefixAreStillHandedOut) {
    const Bytes stream = {0x00, 0x00, 0x00, 0x01, 'k', 0x00, 0x00, 0x00, 0x00};
    Frames frames;
    std::size_t consumed = 0;
    std::string error;
    // Limit 16 accepts the one-byte frame "k", but the zero-length prefix after it fails.
    EXPECT_FALSE(cut_reliable_frames(stream.data(), stream.size(), 16, frames, consumed, error));
    EXPECT_EQ(frames, (Frames{{'k'}}));
    // Consumed stops at 5, the first frame's 4-byte prefix plus 1 byte, before the invalid prefix.
    EXPECT_EQ(consumed, 5u);
}

}  // namespace
}  // namespace qop::network
