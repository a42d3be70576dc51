// The receive path from relay bytes to complete packets: envelope and frame
// checks, control frames, ordering, reassembly and the frames a client holds
// until it learns the session nonce.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/peer_receive_path.hpp"

namespace qop::network {
namespace {

using Bytes = std::vector<std::uint8_t>;

// kNonce is the nonce a Room knows by default. kOtherNonce is a second, distinct value that the
// rows treat as another session's nonce, which the path must refuse or drop.
constexpr std::uint64_t kNonce = 0x0102030405060708ULL;
constexpr std::uint64_t kOtherNonce = 0x0A0B0C0D0E0F1011ULL;

// Defaults describe a reliable, single-fragment data frame carrying one byte 'x' on channel 0,
// with sequence 1, message id 1 and this session's nonce. Each test overrides only the fields it
// probes.
struct FrameSpec {
    // Kinds as the rows use them: 3 is delivered as data, 1 and 4 are read as control frames, and
    // 2 is refused as unknown.
    std::uint8_t kind = 3;
    std::uint8_t mode = kTransferModeReliable;
    std::uint16_t channel = 0;
    std::uint32_t sequence = 1;
    std::uint32_t message_id = 1;
    std::uint16_t index = 0;
    std::uint16_t count = 1;
    std::int64_t total = -1;  // -1: the chunk's size
    std::uint64_t nonce = kNonce;
    Bytes chunk = {'x'};
};

// A broadcast PeerToPeer envelope from `slot`, written out by hand around a
// frame.
Bytes from_slot(std::uint8_t slot, const FrameSpec& spec) {
    // The eight envelope bytes carry the sender's slot at index 3.
    // EnvelopesThatAreNotPeerFramesAreDropped cuts exactly these eight bytes off to recover the
    // bare frame.
    Bytes envelope = {0x00, 0x01, 0x01, slot, 0x47, 0x50, 0x50, 0x47};
    // A negative total means the chunk's own length, so the default chunk {'x'} gives a total of
    // 1. Rows set explicit totals such as 0 or 16777217 to build frames the path must refuse.
    const std::uint32_t total = spec.total < 0 ? static_cast<std::uint32_t>(spec.chunk.size())
                                               : static_cast<std::uint32_t>(spec.total);
    // The arguments follow encode_data_frame's parameter order, with the frame kind last.
    const Bytes frame = encode_data_frame(spec.chunk.data(), spec.chunk.size(), spec.mode,
                                          spec.channel, spec.sequence, spec.message_id, spec.index,
                                          spec.count, total, spec.nonce, spec.kind);
    envelope.insert(envelope.end(), frame.begin(), frame.end());
    return envelope;
}

// Host "host" in slot 1, "me" in slot 2, "c" in slot 3.
struct Room {
    // By default the local peer is the client "me" in slot 2 and already knows kNonce. Passing
    // local_nonce 0 models a client that has not yet heard the host's announce. hold_limits goes
    // straight to the path.
    explicit Room(std::int32_t local_slot = 2, std::uint64_t local_nonce = kNonce,
                  HoldLimits hold_limits = {})
        : nonce(local_nonce), path(ReassemblyLimits{}, hold_limits) {
        // Any local slot other than 1 is named "me". The tests construct rooms only in slots 1 and
        // 2.
        const std::string local_player = local_slot == 1 ? "host" : "me";
        // The host slot is 1 in every room, matching the roster's "host" entry.
        slots.build(static_cast<std::uint8_t>(local_slot), 1, {{"host", 1}, {"me", 2}, {"c", 3}},
                    local_player, unique_id);
    }

    // A fresh view is built on every call, so changes to nonce, present or fenced take effect on
    // the next receive or release_held. The client-hold test relies on this when it assigns the
    // announced nonce.
    PeerReceiveView view() const {
        return PeerReceiveView{slots,   unique_id,         nonce, host_id,
                               present, first_message_ids, fenced};
    }

    // The reliable flag names which relay carried the bytes. Complete packets are appended to
    // inbound, and now_ns defaults to 0 because no test depends on time.
    InboundResult receive(const Bytes& frame, bool reliable, std::int64_t now_ns = 0) {
        return path.on_relay_frame(frame, reliable, view(), now_ns, inbound);
    }

    PeerSlotTable slots;
    std::int32_t unique_id = 0;
    // A nonce of 0 means the session nonce is still unknown. In that state a client holds data
    // frames instead of delivering them.
    std::uint64_t nonce = 0;
    std::string host_id = "host";
    std::uint64_t present = 0x7;  // every player of the room
    // Indexed by slot minus one, so slot 3's first id lives at index 2.
    std::uint32_t first_message_ids[64] = {};
    // A bitmask with bit slot minus one. Only slots set here have their message ids checked
    // against first_message_ids.
    std::uint64_t fenced = 0;
    PeerReceivePath path;
    InboundPacketQueue inbound;
};

// Each row sends one frame from a slot on channel 9 into a fresh Room. Either exactly one packet
// holding 'x' arrives, carrying the sender, channel and mode, or nothing arrives. No row produces
// a control request. Modes 2, 0 and 1 are reliable, unreliable and unreliable ordered. Mode 2 is
// accepted only over the reliable relay and the other two only over the unreliable one.
TEST(PeerReceivePath, DataFrameChecks) {
    struct Row {
        const char* name;
        std::uint8_t slot;
        bool reliable;
        std::uint8_t kind, mode;
        std::uint16_t index, count;
        std::int64_t total;
        std::uint64_t nonce;
        std::size_t chunk_size;
        bool delivered;
    };
    // Every delivered row sends a one-byte chunk with total 1. The 16 MiB row uses 16777216 + 1.
    // The "chunk longer" row sends two bytes against a total of 1 across two fragments.
    const Row rows[] = {
        {"reliable from the host", 1, true, 3, 2, 0, 1, 1, kNonce, 1, true},
        {"unreliable", 3, false, 3, 0, 0, 1, 1, kNonce, 1, true},
        {"unreliable ordered", 3, false, 3, 1, 0, 1, 1, kNonce, 1, true},
        {"reliable frame over the unreliable relay", 3, false, 3, 2, 0, 1, 1, kNonce, 1, false},
        {"unreliable frame over the reliable relay", 3, true, 3, 0, 0, 1, 1, kNonce, 1, false},
        {"unknown sender slot", 4, true, 3, 2, 0, 1, 1, kNonce, 1, false},
        {"sender slot 0", 0, true, 3, 2, 0, 1, 1, kNonce, 1, false},
        {"own slot", 2, true, 3, 2, 0, 1, 1, kNonce, 1, false},
        {"nonce 0", 3, true, 3, 2, 0, 1, 1, 0, 1, false},
        {"another session's nonce", 3, true, 3, 2, 0, 1, 1, kOtherNonce, 1, false},
        {"fragment count 0", 3, true, 3, 2, 0, 0, 1, kNonce, 1, false},
        {"index past the count", 3, true, 3, 2, 2, 2, 4, kNonce, 1, false},
        {"more than 4096 fragments", 3, true, 3, 2, 0, 4097, 5000, kNonce, 1, false},
        {"total size 0", 3, true, 3, 2, 0, 1, 0, kNonce, 1, false},
        {"total above 16 MiB", 3, true, 3, 2, 0, 2, 16777217, kNonce, 1, false},
        {"empty chunk", 3, true, 3, 2, 0, 2, 1, kNonce, 0, false},
        {"chunk longer than the packet", 3, true, 3, 2, 0, 2, 1, kNonce, 2, false},
        {"single fragment short of its total", 3, true, 3, 2, 0, 1, 2, kNonce, 1, false},
        {"unreliable in fragments", 3, false, 3, 0, 0, 2, 2, kNonce, 1, false},
        {"unknown frame kind", 3, true, 2, 2, 0, 1, 1, kNonce, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new Room per row keeps reassembly and sequence state from leaking between rows.
        Room room;
        FrameSpec spec;
        spec.kind = row.kind;
        spec.mode = row.mode;
        // A nonzero channel proves the delivered packet copies the frame's channel rather than
        // defaulting.
        spec.channel = 9;
        spec.index = row.index;
        spec.count = row.count;
        spec.total = row.total;
        spec.nonce = row.nonce;
        spec.chunk.assign(row.chunk_size, 'x');
        const InboundResult result = room.receive(from_slot(row.slot, spec), row.reliable);
        EXPECT_EQ(result.control, InboundControl::None);
        // ASSERT stops the row before inbound[0] is read when nothing arrived.
        ASSERT_EQ(room.inbound.size(), row.delivered ? 1u : 0u);
        if (row.delivered) {
            EXPECT_EQ(room.inbound[0].bytes, Bytes{'x'});
            EXPECT_EQ(room.inbound[0].peer, row.slot);
            EXPECT_EQ(room.inbound[0].channel, 9);
            EXPECT_EQ(room.inbound[0].mode, row.mode);
        }
    }
}

// A player numbers what it puts for this connection from the id it gave
// when it learnt of it; anything numbered before was put for an earlier
// holder of this slot. The numbers wrap.
TEST(PeerReceivePath, DataPutForAnEarlierConnectionOfThisSlotIsDropped) {
    // Acceptance follows wrap-around order: an id passes when (id - first) mod 2^32 is below 2^31.
    // For example, 100 + 0x7FFFFFFF differs from 100 by 0x7FFFFFFF and passes, while + 0x80000000
    // is exactly half and is dropped. From 0xFFFFFFF0, id 5 is 21 ahead and passes, but 0xFFFFFFEF
    // is one behind and is dropped.
    struct Row {
        const char* name;
        std::uint32_t first;
        std::uint32_t message_id;
        bool delivered;
    };
    const Row rows[] = {
        {"the first id", 100, 100, true},
        {"one before it", 100, 99, false},
        {"long after it", 100, 100u + 0x7FFFFFFFu, true},
        {"half the numbers after it, as far before", 100, 100u + 0x80000000u, false},
        {"past the wrap", 0xFFFFFFF0u, 5, true},
        {"before the wrap", 0xFFFFFFF0u, 0xFFFFFFEFu, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room;
        // Bit 0x4 is slot 3, matching first_message_ids[2].
        room.fenced = 0x4;  // slot 3 only
        room.first_message_ids[2] = row.first;
        FrameSpec spec;
        spec.message_id = row.message_id;
        room.receive(from_slot(3, spec), true);
        EXPECT_EQ(room.inbound.size(), row.delivered ? 1u : 0u);
        // The host said nothing of the kind: whatever it numbers is taken.
        spec.message_id = row.message_id;
        room.receive(from_slot(1, spec), true);
        // The same Room receives both frames, so the count is one more than after slot 3's frame
        // whichever way that row went.
        EXPECT_EQ(room.inbound.size(), row.delivered ? 2u : 1u);
    }
}

// The inputs are empty bytes, a three-byte partial envelope, a keep-alive envelope with a whole
// peer frame behind it, and a frame one byte short of its header. None of them may deliver a
// packet.
TEST(PeerReceivePath, EnvelopesThatAreNotPeerFramesAreDropped) {
    const Bytes frame = from_slot(3, FrameSpec{});
    // The frame alone, with the 8-byte envelope removed, so it can be placed behind the keep-alive
    // envelope.
    const Bytes peer_frame(frame.begin() + 8, frame.end());
    Bytes ping = {0x01, 0x0B, 0x00, 0x03};
    ping.insert(ping.end(), peer_frame.begin(), peer_frame.end());
    Bytes truncated_frame = frame;
    // The envelope is kept whole but the frame is cut one byte before its header ends.
    truncated_frame.resize(8 + kPeerFrameHeaderBytes - 1);
    const std::vector<Bytes> inputs = {{}, {0x00, 0x01, 0x01}, ping, truncated_frame};
    Room room;
    for (const Bytes& input : inputs) {
        room.receive(input, true);
    }
    EXPECT_TRUE(room.inbound.empty());
    // A keep-alive is only heard: it carries no nonce, so it cannot take in a
    // player of another session.
    EXPECT_EQ(room.receive(ping, true).sender, 3);
    // Mask 0x3 clears bit 2, so slot 3 is no longer present. Its keep-alive must still not yield a
    // control request.
    room.present = 0x3;
    EXPECT_EQ(room.receive(ping, true).control, InboundControl::None);
}

// Each row sends one control frame and checks the request it becomes, plus whether an announce
// listed a room. Announces count only when they come from the host slot over the reliable relay,
// reach a client, and carry a nonzero nonce; they replace a known nonce. Disconnects count only
// from the host and only with the nonce the client already knows.
TEST(PeerReceivePath, ControlFramesBecomeRequests) {
    struct Row {
        const char* name;
        std::int32_t local_slot;
        std::uint64_t local_nonce;
        std::uint8_t sender_slot;
        std::uint8_t kind;
        std::uint64_t frame_nonce;
        bool reliable;
        InboundControl control;
        Bytes chunk = {'{', '}'};
        bool listed = false;
        std::uint64_t value = 0;
    };
    // Read big-endian these eight bytes are 0x105. Hello and leave report that number as their
    // value. As a mask, 0x105 sets bits 0, 2 and 8, which are slots 1, 3 and 9.
    const Bytes eight = {0, 0, 0, 0, 0, 0, 1, 5};
    // Slots 1, 3 and 9, numbered from 42, and their tokens 0xA1, 0xA3, 0xA9.
    const Bytes room_of_three = {0, 0,    0, 0, 0, 0, 1, 5, 0, 0,    0, 42, 0, 0, 0, 0, 0, 0,
                                 0, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0xA3, 0, 0,  0, 0, 0, 0, 0, 0xA9};
    // Expected as a sender token 0xB3 and a receiver token 0xB2 in eight bytes each, then a
    // four-byte first message id of 0x00000100, which is 256.
    const Bytes introduction = {0, 0, 0, 0, 0, 0, 0, 0xB3, 0, 0, 0, 0, 0, 0, 0, 0xB2, 0, 0, 1, 0};
    // The short announce keeps one byte fewer than three tokens. It is still a SessionAnnounce but
    // lists no room. An eight-byte introduction yields nothing, and an introduction reaching the
    // host becomes a Hello with value 0.
    const Row rows[] = {
        {"announce to a client", 2, 0, 1, 1, kNonce, true, InboundControl::SessionAnnounce},
        {"announce naming slots 1, 3 and 9", 2, 0, 1, 1, kNonce, true,
         InboundControl::SessionAnnounce, room_of_three, true},
        {"announce whose tokens do not match its mask", 2, 0, 1, 1, kNonce, true,
         InboundControl::SessionAnnounce, Bytes(room_of_three.begin(), room_of_three.end() - 1)},
        {"another client introduces itself", 2, kNonce, 3, 1, kNonce, true,
         InboundControl::Introduction, introduction},
        {"an introduction of another length", 2, kNonce, 3, 1, kNonce, true, InboundControl::None,
         eight},
        {"an introduction reaching the host is a hello without a token", 1, kNonce, 3, 1, kNonce,
         true, InboundControl::Hello, introduction},
        {"a client's hello to the host", 1, kNonce, 3, 1, 0, true, InboundControl::Hello, eight,
         false, 0x105},
        {"a client's leave to the host", 1, kNonce, 3, 4, kNonce, true, InboundControl::Leaving,
         eight, false, 0x105},
        {"announce replaces a known nonce", 2, kOtherNonce, 1, 1, kNonce, true,
         InboundControl::SessionAnnounce},
        {"announce from another slot", 2, 0, 3, 1, kNonce, true, InboundControl::None},
        {"announce of nonce 0", 2, 0, 1, 1, 0, true, InboundControl::None},
        {"announce reaching the host", 1, kOtherNonce, 1, 1, kNonce, true, InboundControl::None},
        {"announce over the unreliable relay", 2, 0, 1, 1, kNonce, false, InboundControl::None},
        {"disconnect from the host", 2, kNonce, 1, 4, kNonce, true, InboundControl::HostDisconnect},
        {"disconnect of an earlier session", 2, kNonce, 1, 4, kOtherNonce, true,
         InboundControl::None},
        {"disconnect from another player", 2, kNonce, 3, 4, kNonce, true, InboundControl::None},
        {"disconnect before the nonce is known", 2, 0, 1, 4, 0, true, InboundControl::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room(row.local_slot, row.local_nonce);
        FrameSpec spec;
        spec.kind = row.kind;
        spec.nonce = row.frame_nonce;
        spec.chunk = row.chunk;
        const InboundResult result = room.receive(from_slot(row.sender_slot, spec), row.reliable);
        EXPECT_EQ(result.control, row.control);
        // Only these requests are checked to carry the frame's own nonce.
        if (row.control != InboundControl::None && row.control != InboundControl::Leaving &&
            row.control != InboundControl::Introduction) {
            EXPECT_EQ(result.nonce, row.frame_nonce);
        }
        EXPECT_EQ(result.listed, row.listed);
        EXPECT_EQ(result.value, row.value);
        if (row.listed) {
            const AnnouncedRoom& named = room.path.announced_room();
            EXPECT_EQ(named.mask, 0x105u);
            EXPECT_EQ(named.first_message_id, 42u);
            EXPECT_EQ(named.tokens[0], 0xA1u);
            EXPECT_EQ(named.tokens[2], 0xA3u);
            EXPECT_EQ(named.tokens[8], 0xA9u);
        }
        if (row.control == InboundControl::Introduction) {
            EXPECT_EQ(result.introduction.sender_token, 0xB3u);
            EXPECT_EQ(result.introduction.receiver_token, 0xB2u);
            EXPECT_EQ(result.introduction.first_message_id, 256u);
        }
        // Control frames never land in inbound and are never held, even when the local nonce is 0.
        EXPECT_TRUE(room.inbound.empty());
        EXPECT_EQ(room.path.held_frame_count(), 0u);
    }
}

// A notice that comes before the nonce is kept; the host's next announce
// dates it: this session's ends the session, any other is dropped.
TEST(PeerReceivePath, ANoticeBeforeTheNonceIsDatedByTheNextAnnounce) {
    // The client starts without a nonce. The kind 4 notice yields nothing at first, and the host's
    // announce with kNonce then decides what it meant. Room.nonce is never updated here, so the
    // third receive is still a client without a nonce.
    struct Row {
        const char* name;
        std::uint8_t notice_slot;
        std::uint64_t notice_nonce;
        InboundControl on_announce;
    };
    const Row rows[] = {
        {"this session's notice", 1, kNonce, InboundControl::HostDisconnect},
        {"an earlier session's notice", 1, kOtherNonce, InboundControl::SessionAnnounce},
        {"a notice from another player", 3, kNonce, InboundControl::SessionAnnounce},
        {"a notice of nonce 0", 1, 0, InboundControl::SessionAnnounce},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room(2, 0);
        FrameSpec control;
        control.kind = 4;
        control.nonce = row.notice_nonce;
        // The same two-byte body the control rows use by default.
        control.chunk = {'{', '}'};
        EXPECT_EQ(room.receive(from_slot(row.notice_slot, control), true).control,
                  InboundControl::None);
        control.kind = 1;
        control.nonce = kNonce;
        const InboundResult result = room.receive(from_slot(1, control), true);
        EXPECT_EQ(result.control, row.on_announce);
        EXPECT_EQ(result.nonce, kNonce);
        // A notice is dated once.
        EXPECT_EQ(room.receive(from_slot(1, control), true).control,
                  InboundControl::SessionAnnounce);
    }
}

// Only unreliable ordered frames go through the sequence filter; fragments
// leave as one packet that keeps its sender, channel and mode.
TEST(PeerReceivePath, FiltersOnlyOrderedFramesAndJoinsFragments) {
    // Ordered frames 5, 4, 5, 6 deliver only 5 and 6, because 4 and the repeated 5 are not newer
    // than the last one seen. Sequence 3 is sent unreliable, not ordered, so it passes despite
    // being lower.
    Room room;
    for (const std::uint8_t sequence : {5, 4, 5, 6, 3}) {
        FrameSpec spec;
        spec.mode = sequence == 3 ? kTransferModeUnreliable : kTransferModeUnreliableOrdered;
        spec.sequence = sequence;
        // Each chunk is its own sequence number, so the output shows which frames survived.
        spec.chunk = {sequence};
        room.receive(from_slot(3, spec), false);
    }
    const Bytes chunks[] = {{'a', 'b'}, {'c', 'd'}, {'e'}};
    // Fragments arrive as 0, 2, 1 yet join in index order into the five declared bytes.
    for (const std::uint16_t index : {0, 2, 1}) {
        FrameSpec spec;
        spec.channel = 4;
        spec.message_id = 7;
        spec.index = index;
        spec.count = 3;
        spec.total = 5;
        spec.chunk = chunks[index];
        room.receive(from_slot(3, spec), true);
    }
    // Three unreliable packets and one joined packet. The joined packet appears only once all
    // three of its fragments are in.
    ASSERT_EQ(room.inbound.size(), 4u);
    EXPECT_EQ(room.inbound[0].bytes, Bytes{5});
    EXPECT_EQ(room.inbound[1].bytes, Bytes{6});
    EXPECT_EQ(room.inbound[2].bytes, Bytes{3});
    EXPECT_EQ(room.inbound[3].bytes, (Bytes{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(room.inbound[3].peer, 3);
    EXPECT_EQ(room.inbound[3].channel, 4);
    EXPECT_EQ(room.inbound[3].mode, kTransferModeReliable);
}

TEST(PeerReceivePath, ClientHoldsDataUntilItLearnsTheNonce) {
    Room room(2, 0);
    // Total equals count, so every fragment is exactly its one byte.
    auto data = [](std::uint8_t first, std::uint64_t nonce, std::uint16_t index = 0,
                   std::uint16_t count = 1) {
        FrameSpec spec;
        spec.nonce = nonce;
        spec.message_id = 40;
        spec.index = index;
        spec.count = count;
        spec.total = count;
        spec.chunk = {first};
        return spec;
    };
    room.receive(from_slot(1, data('h', kNonce)), true);
    room.receive(from_slot(3, data('c', kNonce)), true);
    room.receive(from_slot(3, data('s', kOtherNonce)), true);  // a stale session's
    room.receive(from_slot(3, data('z', 0)), true);            // never data
    // Of the seven frames, the one with nonce 0 and the one from unseated slot 4 are not held. The
    // five held frames include the stale-nonce 's'.
    room.receive(from_slot(4, data('u', kNonce)), true);       // nobody holds slot 4
    room.receive(from_slot(3, data('2', kNonce, 1, 2)), true);
    room.receive(from_slot(3, data('1', kNonce, 0, 2)), true);
    EXPECT_TRUE(room.inbound.empty());
    EXPECT_EQ(room.path.held_frame_count(), 5u);

    // The view still carries nonce 0, so nothing can be judged and everything stays held.
    room.path.release_held(room.view(), 0, room.inbound);  // still no nonce
    EXPECT_EQ(room.path.held_frame_count(), 5u);

    FrameSpec announce;
    announce.kind = 1;
    announce.chunk = {'{', '}'};
    const InboundResult result = room.receive(from_slot(1, announce), true);
    ASSERT_EQ(result.control, InboundControl::SessionAnnounce);
    // The path learns the nonce only through the view, so the test copies it into the Room before
    // releasing.
    room.nonce = result.nonce;
    // Released frames are judged against kNonce. 's' is dropped, the rest are delivered in arrival
    // order, and the two fragments join as '1','2'.
    room.path.release_held(room.view(), 0, room.inbound);
    EXPECT_EQ(room.path.held_frame_count(), 0u);
    ASSERT_EQ(room.inbound.size(), 3u);
    EXPECT_EQ(room.inbound[0].bytes, Bytes{'h'});
    EXPECT_EQ(room.inbound[0].peer, 1);
    EXPECT_EQ(room.inbound[1].bytes, Bytes{'c'});
    EXPECT_EQ(room.inbound[2].bytes, (Bytes{'1', '2'}));
}

TEST(PeerReceivePath, HoldIsBoundedAndForgetsPlayersWhoLeft) {
    // The first hold limit caps the number of held frames at 3.
    Room room(2, 0, HoldLimits{3, 1 << 20});
    FrameSpec spec;
    for (int i = 0; i < 2; ++i) {
        room.receive(from_slot(1, spec), true);
        room.receive(from_slot(3, spec), true);
    }
    // Four frames arrive alternating host and slot 3, and the count stops at 3. Forgetting slot 3
    // then leaves 2, so exactly one of slot 3's frames was among the held ones.
    EXPECT_EQ(room.path.held_frame_count(), 3u);
    room.path.forget_peer(3, "c");
    EXPECT_EQ(room.path.held_frame_count(), 2u);
    // clear drops every held frame regardless of sender.
    room.path.clear();
    EXPECT_EQ(room.path.held_frame_count(), 0u);

    // Local slot 1 is the host. Its data frames are not held even while its own nonce is 0.
    Room host(1, 0);
    host.receive(from_slot(3, spec), true);
    EXPECT_EQ(host.path.held_frame_count(), 0u);
}

}  // namespace
}  // namespace qop::network
