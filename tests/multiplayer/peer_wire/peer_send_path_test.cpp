// The send path from a game's packet to the frames a transport queues:
// target checks against who is present, chunking under the frame limit,
// numbering, whole-or-nothing queuing, unreliable packets too large for a
// datagram, and failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/peer_send_path.hpp"

namespace qop::network {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kNonce = 0x0102030405060708ULL;
constexpr char kQueueFull[] = "TCP transport send queue is full";

// A relay transport that records what it is given. Its queue holds
// `capacity` more payloads now and `ever_capacity` when empty; the payload
// numbered `fail_at` (0-based, counting refusals) gets `fail_with`.
class RecordingTransport final : public NetworkTransport {
public:
    bool connect(const TransportEndpoint&, std::string&) override { return true; }
    bool poll(std::vector<Bytes>&, std::string&) override { return true; }
    SendResult send(const Bytes& payload, std::string& error) override {
        if (attempts++ == fail_at) {
            error = "relay says no";
            return fail_with;
        }
        if (capacity == 0) {
            error = kQueueFull;
            return SendResult::QueueFull;
        }
        --capacity;
        sent.push_back(payload);
        return SendResult::Sent;
    }
    void close() override {}
    void cancel() override {}
    bool send_queue_can_take(std::size_t frames, std::uint64_t bytes) const override {
        asked_bytes = bytes;
        return frames <= capacity;
    }
    bool send_queue_could_ever_take(std::size_t frames, std::uint64_t) const override {
        return frames <= ever_capacity;
    }
    std::uint64_t largest_payload_bytes() const override { return largest_payload; }
    TransportState state() const override { return TransportState::Connected; }
    std::uint8_t envelope_version() const override { return 1; }
    std::uint8_t player_slot() const override { return 0; }
    std::uint8_t host_slot() const override { return 1; }
    const std::vector<SlotRosterEntry>& slot_roster() const override { return roster; }

    std::vector<Bytes> sent;
    std::size_t capacity = SIZE_MAX;
    std::size_t ever_capacity = SIZE_MAX;
    std::uint64_t largest_payload = UINT64_MAX;
    std::size_t attempts = 0;
    std::size_t fail_at = SIZE_MAX;
    SendResult fail_with = SendResult::Failed;
    mutable std::uint64_t asked_bytes = 0;
    std::vector<SlotRosterEntry> roster;
};

// Players "host", "me" and "c" in slots 1 to `players`, every one present;
// this peer is `local`.
struct Room {
    explicit Room(std::int32_t local = 2, std::uint8_t players = 3) {
        std::vector<SlotRosterEntry> roster = {{"host", 1}, {"me", 2}, {"c", 3}};
        roster.resize(players);
        slots.build(static_cast<std::uint8_t>(local), 1, roster, roster[local - 1].player_id,
                    unique_id);
        present = ((std::uint64_t{1} << players) - 1) & ~(std::uint64_t{1} << (local - 1));
    }
    PeerSendView view() {
        return PeerSendView{slots,     unique_id, nonce, present, control_waiting,
                            frame_max, udp_max,   tcp,   udp};
    }
    SendOutcome put(std::int32_t target, std::int32_t mode, std::int32_t channel,
                    const Bytes& bytes) {
        return path.put_packet(view(), {target, mode, channel}, bytes.data(), bytes.size(), error);
    }

    PeerSlotTable slots;
    std::int32_t unique_id = 0;
    std::uint64_t nonce = kNonce;
    std::uint64_t present = 0;
    bool control_waiting = false;
    std::uint32_t frame_max = 65536;
    std::uint32_t udp_max = 1200;
    RecordingTransport tcp, udp;
    PeerSendPath path;
    std::string error;
};

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    return bytes;
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Offsets of a frame's fields behind a Host or Broadcast envelope (8 bytes).
constexpr std::size_t kSequenceAt = 8 + 9;
constexpr std::size_t kMessageIdAt = 8 + 13;
constexpr std::size_t kChunkAt = 8 + 33;

TEST(PeerSendPath, CutsAReliablePacketIntoWholeFramesUnderTheFrameLimit) {
    Room room;
    const Bytes packet = pattern(100000);
    ASSERT_EQ(room.put(1, kTransferModeReliable, 5, packet), SendOutcome::Sent);
    ASSERT_EQ(room.tcp.sent.size(), 4u);
    // The whole packet with its four envelope and frame headers was asked for at once.
    EXPECT_EQ(room.tcp.asked_bytes, 100000u + 4 * (8 + 33));
    const Bytes last_header = {
        0x00, 0x01, 0x00, 0x02, 'G',  'P',  'P',  'G',         // envelope to host
        'Q',  'O',  'P',  'G',  0x01, 0x03, 0x02, 0x00, 0x05,  // data, reliable, ch 5
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,        // sequence, message id
        0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x86, 0xA0,        // 3 of 4, 100000 bytes
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};       // nonce
    EXPECT_EQ(Bytes(room.tcp.sent[3].begin(), room.tcp.sent[3].begin() + kChunkAt), last_header);
    const std::size_t chunks[] = {32768, 32768, 32768, 1696};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(room.tcp.sent[i].size(), kChunkAt + chunks[i]) << i;
        EXPECT_EQ(room.tcp.sent[i][kChunkAt], packet[i * 32768]) << i;
    }
}

// An unreliable packet one datagram cannot carry goes over the reliable
// relay, cut as a reliable packet and marked reliable (byte 14 of a frame
// behind a Host envelope).
TEST(PeerSendPath, JudgesEachPacketByTheRelaysLimits) {
    struct Row {
        const char* name;
        std::int32_t mode;
        std::uint32_t frame_max;
        std::uint64_t largest_datagram;
        std::size_t size;
        SendOutcome outcome;
        std::size_t datagrams, reliable_frames;
    };
    const Row rows[] = {
        {"frame limit 2093 leaves no chunk", kTransferModeReliable, 2093, UINT64_MAX, 1,
         SendOutcome::Invalid, 0, 0},
        {"frame limit 2094: one byte a frame", kTransferModeReliable, 2094, UINT64_MAX, 4096,
         SendOutcome::Sent, 0, 4096},
        {"frame limit 2094: 4097 fragments", kTransferModeReliable, 2094, UINT64_MAX, 4097,
         SendOutcome::Invalid, 0, 0},
        {"largest unreliable datagram", kTransferModeUnreliable, 65536, UINT64_MAX, 1200 - 33,
         SendOutcome::Sent, 1, 0},
        {"one byte over goes reliable", kTransferModeUnreliableOrdered, 65536, UINT64_MAX,
         1200 - 32, SendOutcome::Sent, 0, 1},
        {"over the relay's own datagram limit", kTransferModeUnreliable, 65536, 8 + 33 + 99, 100,
         SendOutcome::Sent, 0, 1},
        {"within it", kTransferModeUnreliable, 65536, 8 + 33 + 100, 100, SendOutcome::Sent, 1, 0},
        {"64 KiB unreliable in reliable chunks", kTransferModeUnreliable, 65536, UINT64_MAX, 65536,
         SendOutcome::Sent, 0, 2},
        {"too large for the reliable relay too", kTransferModeUnreliable, 2093, UINT64_MAX, 2000,
         SendOutcome::Invalid, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room;
        room.frame_max = row.frame_max;
        room.udp.largest_payload = row.largest_datagram;
        EXPECT_EQ(room.put(1, row.mode, 0, pattern(row.size)), row.outcome);
        EXPECT_EQ(room.udp.sent.size(), row.datagrams);
        ASSERT_EQ(room.tcp.sent.size(), row.reliable_frames);
        for (const Bytes& frame : room.tcp.sent) {
            EXPECT_EQ(frame[8 + 6], kTransferModeReliable);
        }
    }
}

TEST(PeerSendPath, TargetsOutsideTheRoomAreRefused) {
    struct Row {
        std::int32_t local;
        std::int32_t target;
        SendOutcome outcome;
    };
    // Two players: the host in slot 1, "me" in slot 2.
    const Row rows[] = {
        {1, -2, SendOutcome::Invalid},  {1, INT32_MIN, SendOutcome::Invalid},
        {1, -65, SendOutcome::Invalid}, {1, 1, SendOutcome::Invalid},
        {1, 3, SendOutcome::Invalid},   {2, -1, SendOutcome::Invalid},
        {2, -64, SendOutcome::Sent},    {2, 1, SendOutcome::Sent},
        {1, 0, SendOutcome::Sent},
    };
    for (const Row& row : rows) {
        for (const std::int32_t mode :
             {kTransferModeReliable, kTransferModeUnreliable, kTransferModeUnreliableOrdered}) {
            SCOPED_TRACE(std::to_string(row.local) + " to " + std::to_string(row.target) +
                         ", mode " + std::to_string(mode));
            Room room(row.local, 2);
            EXPECT_EQ(room.put(row.target, mode, 0, {1}), row.outcome);
            EXPECT_EQ(room.tcp.sent.size() + room.udp.sent.size(),
                      row.outcome == SendOutcome::Sent ? 1u : 0u);
        }
    }
    Room room;
    EXPECT_EQ(room.path.put_packet(room.view(), {1, 2, 0}, nullptr, 1, room.error),
              SendOutcome::Invalid);
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, Bytes(16777217)), SendOutcome::Invalid);

    // A player of the room who is not present is nobody to send to; a mask
    // names only those present.
    room.present = 0x1;  // the host alone
    EXPECT_EQ(room.put(3, kTransferModeReliable, 0, {1}), SendOutcome::Invalid);
    EXPECT_EQ(room.put(-1, kTransferModeReliable, 0, {1}), SendOutcome::Invalid);
    ASSERT_EQ(room.put(-3, kTransferModeReliable, 0, {1}), SendOutcome::Sent);
    const Bytes mask_envelope = {0x00, 0x01, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(Bytes(room.tcp.sent.back().begin(), room.tcp.sent.back().begin() + 12),
              mask_envelope);
    // So does a broadcast: the relay would hand it to every slot it seats.
    ASSERT_EQ(room.put(0, kTransferModeUnreliable, 0, {1}), SendOutcome::Sent);
    EXPECT_EQ(Bytes(room.udp.sent.back().begin(), room.udp.sent.back().begin() + 12),
              mask_envelope);
}

TEST(PeerSendPath, SequencesCountPerChannelAndEveryTryUsesAMessageId) {
    Room room;
    const struct {
        std::int32_t target, mode, channel;
        std::size_t size;
    } puts[] = {{1, 2, 5, 2}, {3, 0, 6, 2}, {0, 1, 5, 2}, {-3, 0, 5, 3}, {0, 2, 5, 2}};
    for (const auto& put : puts) {
        // The fourth leaves nobody present to send to, and is refused.
        room.present = put.target == -3 ? 0x4 : 0x5;
        room.put(put.target, put.mode, put.channel, pattern(put.size));
    }
    std::vector<std::uint32_t> sequences, message_ids;
    for (const Bytes& frame :
         {room.tcp.sent[0], room.udp.sent[0], room.udp.sent[1], room.tcp.sent[1]}) {
        // The direct envelope to slot 3 names it in one more byte, a
        // broadcast's mask in eight.
        const std::size_t shift = frame[2] == 0x02 ? 1 : frame[2] == 0x03 ? 8 : 0;
        sequences.push_back(u32_at(frame, kSequenceAt + shift));
        message_ids.push_back(u32_at(frame, kMessageIdAt + shift));
    }
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 1, 2, 4}));
    EXPECT_EQ(message_ids, (std::vector<std::uint32_t>{1, 2, 3, 5}));
}

TEST(PeerSendPath, AReliablePacketIsQueuedWholeOrNotAtAll) {
    Room room;
    room.frame_max = 2094;  // one byte of packet per frame
    room.tcp.ever_capacity = room.tcp.capacity = 2048;
    // More fragments than the queue ever holds: refused at once.
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, pattern(2049)), SendOutcome::Invalid);
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, pattern(1500)), SendOutcome::Sent);
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, pattern(1000)), SendOutcome::Busy);
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, {9}), SendOutcome::Sent);
    // Every fragment of the first packet and the last one; none of the refused ones.
    EXPECT_EQ(room.tcp.sent.size(), 1500u + 1u);
}

TEST(PeerSendPath, WhatATransportRefusesDecidesTheOutcome) {
    struct Row {
        std::int32_t mode;
        SendResult result;
        SendOutcome outcome;
    };
    const Row rows[] = {
        {kTransferModeReliable, SendResult::QueueFull, SendOutcome::Busy},
        {kTransferModeReliable, SendResult::OverLimit, SendOutcome::Failed},
        {kTransferModeReliable, SendResult::Failed, SendOutcome::Failed},
        {kTransferModeUnreliable, SendResult::QueueFull, SendOutcome::Busy},
        {kTransferModeUnreliable, SendResult::OverLimit, SendOutcome::Invalid},
        {kTransferModeUnreliable, SendResult::Failed, SendOutcome::Failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.result) * 10 + row.mode);
        Room room;
        room.frame_max = 2094;
        for (RecordingTransport* transport : {&room.tcp, &room.udp}) {
            transport->fail_at = row.mode == kTransferModeReliable ? 2 : 0;
            transport->fail_with = row.result;
        }
        EXPECT_EQ(room.put(1, row.mode, 0, pattern(5)), row.outcome);
        // The fragments before the refused one stay queued.
        EXPECT_EQ(room.tcp.sent.size(), row.mode == kTransferModeReliable ? 2u : 0u);
        EXPECT_EQ(room.error, "relay says no");
    }
}

// While control frames wait for room on the reliable relay, game data there
// waits behind them; unreliable data does not.
TEST(PeerSendPath, ReliableDataWaitsBehindControlFrames) {
    Room room;
    room.control_waiting = true;
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, {1}), SendOutcome::Busy);
    EXPECT_EQ(room.put(1, kTransferModeUnreliable, 0, {2}), SendOutcome::Sent);
    EXPECT_EQ(room.put(1, kTransferModeUnreliable, 0, pattern(4000)), SendOutcome::Busy);
    room.control_waiting = false;
    EXPECT_EQ(room.put(1, kTransferModeReliable, 0, {3}), SendOutcome::Sent);
    EXPECT_EQ(room.tcp.sent.size(), 1u);
    EXPECT_EQ(room.udp.sent.size(), 1u);
}

}  // namespace
}  // namespace qop::network
