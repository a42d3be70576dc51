#pragma once

// Reliable packets that arrive in several frames are put back together here,
// within fixed bounds on how many messages and how many announced bytes may
// be pending at once, and for how long.
//
// Sharing: the table is the room's, but no one sender may hold more than its
// per-sender share (by default half of either bound: 128 messages, 16 MiB
// announced, room for the largest packet a game may send). A sender with
// nothing pending always has its next message admitted, up to its share:
// when the table lacks room for it (messages or announced bytes), the room
// is taken from the sender that holds the most of the bound that is short,
// whose messages are dropped oldest first until the new one fits, and then,
// should that not do, from the next. A sender with something pending gets a
// new message only within its share and the table's room. Over the TCP relay
// an honest sender's fragments arrive in order, one message at a time, so
// each of its messages starts with nothing pending: however many players
// fill the table with messages they never complete, every packet of an
// honest one gets in, at the cost of whoever holds the most.
//
// Memory: what waits is at most the announced totals (32 MiB) plus about
// 3 KiB of bookkeeping per message (about 750 KiB at 256 messages), however
// many fragments each announces and however small they are; room is made
// before a new message takes any memory, so neither bound is passed even for
// a moment. What a fragment costs is in proportion to the bytes it carries,
// never to what it announces: fragments that arrive in order are appended to
// one buffer reserved at the message's total (address space only: each byte
// is written once, by its fragment); the first fragment that arrives ahead of
// a missing one moves the message into pages of at most 64 KiB, each
// allocated when a fragment first writes into it and never cleared, and the
// pages are joined once every fragment is in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "multiplayer/peer_data_frame.hpp"

namespace qop::network {

struct ReassemblyLimits {
    std::size_t max_messages = 256;
    std::uint64_t max_announced_bytes = 33554432;  // 32 MiB of announced totals
    std::int64_t max_age_ns = 30'000'000'000;      // 30 s from the first fragment
    // What one sender may hold of the two bounds above.
    std::size_t max_messages_per_sender = 128;
    std::uint64_t max_announced_bytes_per_sender = 16777216;
};

class ReassemblyStore {
public:
    explicit ReassemblyStore(ReassemblyLimits limits = {});
    ~ReassemblyStore();

    // One fragment of a reliable message from `sender`. The caller has
    // checked the frame: fragment count 2..4096, index below it, total size
    // 1..16 MiB, a non-empty chunk no longer than the total. Returns true when
    // this fragment completed the message: `packet` then holds the joined
    // bytes. Fragments that cannot be used (no room in the table or in the
    // sender's share, a mismatch, a duplicate, too many bytes, a count above
    // the total size) are dropped silently, as the rules of each case say.
    // The first fragment of a message from a sender with nothing pending may
    // drop other senders' messages to make room for it (see Sharing above).
    // Every fragment but the last carries the message's chunk size and the
    // last one the rest: a fragment whose length does not fit the sizes seen
    // before it is a mismatch and discards the whole message.
    bool add_fragment(const std::string& sender, const PeerFrameHeader& header,
                      const std::uint8_t* chunk, std::size_t chunk_size, std::int64_t now_ns,
                      std::vector<std::uint8_t>& packet);

    // Drops every message whose first fragment came strictly before
    // now_ns - max_age_ns.
    void expire(std::int64_t now_ns);
    // Drops every message of `sender` (a player who left).
    void forget_sender(const std::string& sender);
    void clear();

    std::size_t message_count() const;
    std::uint64_t announced_bytes() const;
    // What the pending messages hold on the heap: their packet buffers,
    // pages and their own bookkeeping.
    std::uint64_t held_bytes() const;
    // How many messages `sender` has pending, and their announced totals.
    std::size_t message_count_of(const std::string& sender) const;
    std::uint64_t announced_bytes_of(const std::string& sender) const;

private:
    struct PartialMessage;
    struct SenderShare {
        std::size_t messages = 0;
        std::uint64_t announced_bytes = 0;
    };
    using Key = std::pair<std::string, std::uint32_t>;

    enum class Bound { Messages, AnnouncedBytes };

    bool has_room_for(const std::string& sender, std::uint32_t total_bytes) const;
    // Whether a new message from `sender` may be admitted; for a sender with
    // nothing pending, first takes from others whatever room it lacks.
    bool make_room_for(const std::string& sender, std::uint32_t total_bytes);
    // The sender that holds the most of `bound`; the table is not empty.
    std::string largest_holder(Bound bound) const;
    // Drops the messages of `sender`, oldest first, while `still_short()`.
    void drop_oldest_while(const std::string& sender, const std::function<bool()>& still_short);
    void erase(std::map<Key, std::unique_ptr<PartialMessage>>::iterator entry);

    ReassemblyLimits limits_;
    std::map<Key, std::unique_ptr<PartialMessage>> messages_;
    std::map<std::string, SenderShare> shares_;
    std::uint64_t announced_bytes_ = 0;
    std::uint64_t next_arrival_ = 0;
};

}  // namespace qop::network
