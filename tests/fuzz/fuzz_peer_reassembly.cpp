// Drives the reassembly table at its real limits. Three players send into it:
// "b" and "c" send only whole, well-formed messages, each fragment in an order
// the input picks (in order, reversed, shuffled, duplicated, interleaved with
// other messages); "a" sends such messages too, and whatever else a hostile
// player can put in a fragment. After every step the table keeps within its
// documented bounds (messages, announced bytes, each sender's share, and the
// bytes it holds), and every packet it hands out is the bytes of fragments it
// was given, in index order, once. The harness keeps the whole table as the
// rules say it should be: each player's pending messages in the order they
// came. A new message of an honest player is admitted exactly when the rules
// say, always when that player has nothing pending, and then room it lacks is
// taken from whoever holds the most of the short bound, oldest first; each
// honest message admitted and not dropped that way is handed out whole the
// moment its last missing fragment arrives. What "a" gets in shows in how
// many messages it holds: the rules must allow it, and it makes room as any
// other player's message does.
//
// Input: steps, each an opcode byte (taken modulo 8) and its arguments:
//   0 new message   [who] [size class] [size, 3 bytes] [chunk, 2 bytes] [order] [seed]
//                   who: 0 "b", 1 "c", else "a"; order: see order_of()
//   1 feed message  [which] [count]    the next fragments of one message
//   2 feed all      [rounds]           one fragment of every message per round
//   3 hostile       [id] [index, 2] [count, 2] [total class] [total, 3] [length class] [length, 2]
//   4 repeat        [rounds] [depth]   the last 1 or 2 hostile fragments again, id + 1 each round
//   5 clock         [step]             moves the clock, then expires
//   6 forget        [who]              0-2 forget "a", "b" or "c", 3 clears the table
//   7 finish        [which]            every fragment left of one message
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "multiplayer/peer_reassembly_store.hpp"
#include "multiplayer/peer_send_plan.hpp"

namespace {

using namespace qop::network;
using qop::fuzz::each_twice;
using qop::fuzz::Input;
using qop::fuzz::mix;
using qop::fuzz::require;
using qop::fuzz::shuffle;

constexpr std::int64_t kMillisecond = 1'000'000;
const ReassemblyLimits kLimits{};
// What the store may hold beside the announced bytes, per message: its
// bookkeeping and the list of its pages.
constexpr std::uint64_t kBookkeepingBytesPerMessage = 3072;
// Messages in flight at once; the oldest is abandoned when another starts.
constexpr std::size_t kMaxStreams = 64;
// The bytes one input may feed: the largest message and then some, which
// keeps inputs fast; the table fills up with what fragments announce. An
// input ends at the fragment that would pass it.
constexpr std::uint64_t kMaxBytesPerInput = kMaxPeerPacketBytes + 1024u * 1024;

const std::string kHostile = "a";
const std::string kHonest[2] = {"b", "c"};
const std::string* const kSenders[3] = {&kHostile, &kHonest[0], &kHonest[1]};

const std::int64_t kClockStepsMs[8] = {0, 1, 1'000, 10'000, 29'999, 30'000, 30'001, 61'000};

// Random bytes that every fragment is cut from, each at an offset of its
// own; copied rather than computed, as some inputs fill many MiB. The odd
// size keeps offsets from lining up with chunk sizes.
constexpr std::size_t kPatternBytes = 1048573;

const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(kPatternBytes);
        std::uint64_t state = 1;
        for (std::uint8_t& byte : out) {
            state = mix(state);
            byte = static_cast<std::uint8_t>(state >> 32);
        }
        return out;
    }();
    return bytes;
}

// The bytes of one fragment: a function of who sent it, where it says it
// belongs and how long it is, so that any byte out of place shows.
void fill_chunk(const std::string& sender, std::uint32_t id, std::uint16_t index,
                std::size_t length, std::vector<std::uint8_t>& chunk) {
    chunk.resize(length);
    std::size_t offset =
        (mix((static_cast<std::uint64_t>(static_cast<std::uint8_t>(sender[0])) << 56) ^
             (static_cast<std::uint64_t>(id) << 20) ^ (static_cast<std::uint64_t>(index) << 4)) ^
         mix(length)) %
        kPatternBytes;
    for (std::size_t done = 0; done < length;) {
        const std::size_t step = std::min(length - done, kPatternBytes - offset);
        std::memcpy(chunk.data() + done, pattern().data() + offset, step);
        done += step;
        offset = 0;
    }
}

// A well-formed message and the order its fragments are sent in.
struct Stream {
    const std::string* sender = nullptr;
    std::uint32_t id = 0;
    std::uint32_t total = 0;
    std::uint32_t chunk = 0;
    std::uint16_t count = 0;
    std::vector<std::uint16_t> order;
    std::size_t next = 0;

    std::size_t length_of(std::uint16_t index) const {
        return index + 1u == count ? total - (count - 1u) * chunk : chunk;
    }
};

// A message the store has admitted, as the store should see it; which
// fragments are in is followed for the honest players only.
struct Pending {
    std::uint32_t total = 0;
    std::uint16_t count = 0;
    std::uint16_t received = 0;
    std::vector<bool> got;
    std::int64_t started_ns = 0;
    std::uint64_t arrival = 0;
};

using Key = std::pair<std::string, std::uint32_t>;

struct HostileFragment {
    PeerFrameHeader header;
    std::size_t length = 0;
};

class Harness {
public:
    explicit Harness(Input& input) : input_(input) {}

    void run() {
        while (!input_.empty() && !spent()) {
            switch (input_.byte() % 8) {
                case 0:
                    new_message();
                    break;
                case 1:
                    feed_message(input_.byte(), 1 + input_.byte() % 64);
                    break;
                case 2:
                    feed_all(1 + input_.byte() % 16);
                    break;
                case 3:
                    hostile();
                    break;
                case 4:
                    repeat_hostile();
                    break;
                case 5:
                    now_ns_ += kClockStepsMs[input_.byte() % 8] * kMillisecond;
                    store_.expire(now_ns_);
                    expire_model();
                    break;
                case 6:
                    forget(input_.byte() % 4);
                    break;
                default:
                    feed_message(input_.byte(), SIZE_MAX);
                    break;
            }
            check_bounds();
        }
    }

private:
    static std::vector<std::uint16_t> order_of(std::uint8_t kind, std::uint16_t count,
                                               std::uint64_t seed) {
        std::vector<std::uint16_t> order;
        for (std::uint16_t i = 0; i < count; ++i) {
            order.push_back(i);
        }
        switch (kind % 8) {
            case 0:  // in order
                break;
            case 1:
                std::reverse(order.begin(), order.end());
                break;
            case 2:
                shuffle(order, seed);
                break;
            case 3:  // every fragment twice in a row
                each_twice(order);
                break;
            case 4:  // shuffled, with some fragments again
                for (std::uint16_t i = 0; i < count / 4 + 1; ++i) {
                    seed = mix(seed);
                    order.push_back(static_cast<std::uint16_t>(seed % count));
                }
                shuffle(order, seed);
                break;
            case 5:  // the last one alone first
                std::rotate(order.begin(), order.end() - 1, order.end());
                break;
            case 6:  // one never comes
                order.erase(order.begin() + static_cast<std::ptrdiff_t>(seed % count));
                break;
            default: {  // even indices, then odd ones
                std::stable_partition(order.begin(), order.end(),
                                      [](std::uint16_t index) { return index % 2 == 0; });
                break;
            }
        }
        return order;
    }

    void new_message() {
        const std::uint8_t who = input_.byte();
        const std::uint8_t size_class = input_.byte();
        const std::uint32_t size = input_.u24();
        const std::uint32_t chunk = 1 + input_.u16() % kMaxReliableChunkBytes;
        const std::uint8_t order = input_.byte();
        const std::uint8_t seed = input_.byte();

        Stream stream;
        stream.sender = who % 4 < 2 ? &kHonest[who % 4] : &kHostile;
        switch (size_class % 4) {
            case 0:
                stream.total = 2 + size % 256;
                break;
            case 1:
                stream.total = 2 + size % 65536;
                break;
            case 2:
                stream.total = std::min<std::uint32_t>(2 + size, kMaxPeerPacketBytes);
                break;
            default:
                stream.total = kMaxPeerPacketBytes - size % 256;
                break;
        }
        stream.chunk = chunk < stream.total ? chunk : (stream.total + 1) / 2;
        if (fragment_count_for(stream.total, stream.chunk) > kMaxPeerFragments) {
            stream.chunk =
                static_cast<std::uint32_t>(fragment_count_for(stream.total, kMaxPeerFragments));
        }
        stream.count = static_cast<std::uint16_t>(fragment_count_for(stream.total, stream.chunk));
        // An honest sender numbers its messages; "a" picks numbers that meet
        // its hostile fragments.
        stream.id = stream.sender == &kHostile ? seed : ++next_honest_id_[who % 4];
        stream.order = order_of(order, stream.count, mix(seed) ^ stream.total);
        if (streams_.size() == kMaxStreams) {
            streams_.erase(streams_.begin());
        }
        streams_.push_back(std::move(stream));
    }

    void feed_message(std::uint8_t which, std::size_t fragments) {
        if (streams_.empty()) {
            return;
        }
        const std::size_t position = which % streams_.size();
        Stream& stream = streams_[position];
        for (std::size_t i = 0; i < fragments && stream.next < stream.order.size(); ++i) {
            feed_stream(stream);
        }
        if (stream.next == stream.order.size()) {
            streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(position));
        }
    }

    void feed_all(std::size_t rounds) {
        for (std::size_t round = 0; round < rounds; ++round) {
            for (Stream& stream : streams_) {
                if (stream.next < stream.order.size()) {
                    feed_stream(stream);
                }
            }
        }
        streams_.erase(
            std::remove_if(streams_.begin(), streams_.end(),
                           [](const Stream& stream) { return stream.next == stream.order.size(); }),
            streams_.end());
    }

    void feed_stream(Stream& stream) {
        const std::uint16_t index = stream.order[stream.next++];
        PeerFrameHeader header;
        header.kind = static_cast<std::uint8_t>(PeerFrameKind::Data);
        header.transfer_mode = kTransferModeReliable;
        header.message_id = stream.id;
        header.fragment_index = index;
        header.fragment_count = stream.count;
        header.total_size = stream.total;
        if (stream.sender == &kHostile) {
            feed_other(header, stream.length_of(index));
        } else {
            feed_honest(stream, header);
        }
    }

    void hostile() {
        HostileFragment fragment;
        PeerFrameHeader& header = fragment.header;
        header.kind = static_cast<std::uint8_t>(PeerFrameKind::Data);
        header.transfer_mode = kTransferModeReliable;
        header.message_id = input_.byte();
        header.fragment_index = static_cast<std::uint16_t>(input_.u16());
        header.fragment_count = static_cast<std::uint16_t>(input_.u16());
        const std::uint8_t total_class = input_.byte();
        const std::uint32_t total = input_.u24();
        switch (total_class % 4) {
            case 0:
                header.total_size = total;
                break;
            case 1:
                header.total_size = kMaxPeerPacketBytes;
                break;
            case 2:  // over the largest packet
                header.total_size = kMaxPeerPacketBytes + 1 + total % 256;
                break;
            default:
                header.total_size = total % 256;
                break;
        }
        const std::uint8_t length_class = input_.byte();
        const std::uint32_t length = input_.u16();
        const std::uint64_t whole = header.total_size;
        switch (length_class % 4) {
            case 0:
                fragment.length = length;
                break;
            case 1:  // nearly all of the message
                fragment.length = whole - std::min<std::uint64_t>(whole, length % 256);
                break;
            case 2:
                fragment.length = length % 256;
                break;
            default: {  // about an even share, a little off either way
                const std::uint64_t share =
                    whole / std::max<std::uint32_t>(1, header.fragment_count);
                const std::int64_t off = static_cast<std::int64_t>(length % 256) - 128;
                fragment.length = static_cast<std::size_t>(
                    std::max<std::int64_t>(0, static_cast<std::int64_t>(share) + off));
                break;
            }
        }
        fragment.length = std::min<std::size_t>(fragment.length, kMaxPeerPacketBytes + 1);
        recent_hostile_[0] = recent_hostile_[1];
        recent_hostile_[1] = fragment;
        ++hostile_count_;
        feed_other(header, fragment.length);
    }

    void repeat_hostile() {
        const std::size_t rounds = 1 + input_.byte();
        const std::size_t depth = std::min<std::size_t>(1 + input_.byte() % 2, hostile_count_);
        for (std::size_t round = 1; round <= rounds; ++round) {
            for (std::size_t i = 2 - depth; i < 2; ++i) {
                PeerFrameHeader header = recent_hostile_[i].header;
                header.message_id += static_cast<std::uint32_t>(round);
                feed_other(header, recent_hostile_[i].length);
            }
        }
    }

    // Counts `length` more bytes fed; false, ending the input, when they
    // would pass its budget.
    bool afford(std::size_t length) {
        if (spent() || length > kMaxBytesPerInput - fed_bytes_) {
            fed_bytes_ = kMaxBytesPerInput + 1;
            return false;
        }
        fed_bytes_ += length;
        return true;
    }
    bool spent() const { return fed_bytes_ > kMaxBytesPerInput; }

    void feed_honest(const Stream& stream, const PeerFrameHeader& header) {
        const std::string& sender = *stream.sender;
        const std::uint16_t index = header.fragment_index;
        if (!afford(stream.length_of(index))) {
            return;
        }
        fill_chunk(sender, stream.id, index, stream.length_of(index), chunk_);
        const Key key(sender, stream.id);
        const auto pending = pending_.find(key);
        const std::size_t messages_before = store_.message_count_of(sender);
        const bool admissible = pending == pending_.end() && admits(sender, stream.total);
        packet_.clear();
        const bool complete =
            store_.add_fragment(sender, header, chunk_.data(), chunk_.size(), now_ns_, packet_);
        if (pending == pending_.end()) {
            // A message's first fragment never completes it (two at least).
            require(!complete);
            const bool admitted = store_.message_count_of(sender) == messages_before + 1;
            require(admitted == admissible && (admitted || messages_before > 0));
            if (admitted) {
                Pending added;
                added.total = stream.total;
                added.count = stream.count;
                added.received = 1;
                added.got.assign(stream.count, false);
                added.got[index] = true;
                admit(key, std::move(added));
            }
            return;
        }
        Pending& message = pending->second;
        if (message.got[index]) {
            require(!complete);  // a duplicate
            return;
        }
        message.got[index] = true;
        if (++message.received < message.count) {
            require(!complete);
            return;
        }
        require(complete && packet_.size() == stream.total);
        for (std::uint16_t i = 0; i < stream.count; ++i) {
            fill_chunk(sender, stream.id, i, stream.length_of(i), chunk_);
            require(std::memcmp(packet_.data() + static_cast<std::size_t>(i) * stream.chunk,
                                chunk_.data(), chunk_.size()) == 0);
        }
        pending_.erase(pending);
    }

    // A fragment from "a": anything it hands out must be made of fragments
    // it was given since it last handed out that message.
    void feed_other(const PeerFrameHeader& header, std::size_t length) {
        if (!afford(length)) {
            return;
        }
        fill_chunk(kHostile, header.message_id, header.fragment_index, length, chunk_);
        fed_[std::make_tuple(header.message_id, header.fragment_count, header.total_size)]
            [header.fragment_index]
                .insert(length);
        const Key key(kHostile, header.message_id);
        const bool was_pending = pending_.count(key) != 0;
        const bool admissible = !was_pending && admits(kHostile, header.total_size);
        const std::size_t before = store_.message_count_of(kHostile);
        packet_.clear();
        const bool complete =
            store_.add_fragment(kHostile, header, chunk_.data(), chunk_.size(), now_ns_, packet_);
        const std::size_t after = store_.message_count_of(kHostile);
        if (was_pending) {
            // Kept, or gone: broken or handed out.
            require(after + 1 == before || (after == before && !complete));
            if (after + 1 == before) {
                pending_.erase(key);
            }
        } else {
            // Admitted, unless refused; a message of one fragment goes as it comes.
            const bool admitted = after == before + 1 || complete;
            require(after == before + (admitted && !complete ? 1 : 0));
            require(!admitted || admissible);
            if (admitted) {
                Pending added;
                added.total = header.total_size;
                admit(key, std::move(added));
                if (complete) {
                    pending_.erase(key);
                }
            }
        }
        if (!complete) {
            return;
        }
        require(header.total_size >= 1 && header.total_size <= kMaxPeerPacketBytes &&
                header.fragment_count >= 1 && packet_.size() == header.total_size);
        require(made_of_fed_fragments(header));
        // Handed out once: whatever comes next under this id starts anew.
        for (auto entry = fed_.begin(); entry != fed_.end();) {
            entry = std::get<0>(entry->first) == header.message_id ? fed_.erase(entry)
                                                                   : std::next(entry);
        }
    }

    // Some chunk size that the fragments given at index 0 show makes every
    // fragment one that was given, and their bytes are the packet's.
    bool made_of_fed_fragments(const PeerFrameHeader& header) {
        const auto& by_index =
            fed_[std::make_tuple(header.message_id, header.fragment_count, header.total_size)];
        const std::uint64_t before_last = header.fragment_count - 1u;
        const auto first = by_index.find(0);
        if (first == by_index.end()) {
            return false;
        }
        for (const std::size_t chunk : first->second) {
            if (before_last * chunk >= header.total_size) {
                continue;
            }
            bool matches = true;
            for (std::uint16_t i = 0; i < header.fragment_count && matches; ++i) {
                const std::size_t length =
                    i == before_last ? header.total_size - before_last * chunk : chunk;
                const auto given = by_index.find(i);
                if (given == by_index.end() || given->second.count(length) == 0) {
                    matches = false;
                    break;
                }
                fill_chunk(kHostile, header.message_id, i, length, chunk_);
                matches = std::memcmp(packet_.data() + static_cast<std::size_t>(i) * chunk,
                                      chunk_.data(), length) == 0;
            }
            if (matches) {
                return true;
            }
        }
        return false;
    }

    void forget(std::uint8_t who) {
        if (who == 3) {
            store_.clear();
            pending_.clear();
            fed_.clear();
            return;
        }
        const std::string& sender = *kSenders[who];
        store_.forget_sender(sender);
        if (&sender == &kHostile) {
            fed_.clear();
        }
        for (auto entry = pending_.begin(); entry != pending_.end();) {
            entry = entry->first.first == sender ? pending_.erase(entry) : std::next(entry);
        }
    }

    void expire_model() {
        for (auto entry = pending_.begin(); entry != pending_.end();) {
            entry = entry->second.started_ns < now_ns_ - kLimits.max_age_ns ? pending_.erase(entry)
                                                                            : std::next(entry);
        }
    }

    std::size_t messages_of(const std::string& sender) const {
        std::size_t messages = 0;
        for (const auto& entry : pending_) {
            messages += entry.first.first == sender ? 1 : 0;
        }
        return messages;
    }
    std::uint64_t bytes_of(const std::string* sender) const {
        std::uint64_t bytes = 0;
        for (const auto& entry : pending_) {
            bytes += sender == nullptr || entry.first.first == *sender ? entry.second.total : 0;
        }
        return bytes;
    }

    // Whether the rules let a new message of `sender` in: within its share
    // where the table has room, or whatever the table holds when the sender
    // has nothing pending.
    bool admits(const std::string& sender, std::uint64_t total) const {
        const bool nothing_pending = messages_of(sender) == 0;
        const bool has_room = pending_.size() < kLimits.max_messages &&
                              bytes_of(nullptr) + total <= kLimits.max_announced_bytes &&
                              messages_of(sender) < kLimits.max_messages_per_sender &&
                              bytes_of(&sender) + total <= kLimits.max_announced_bytes_per_sender;
        return total <= kMaxPeerPacketBytes && (has_room || nothing_pending);
    }

    // Admits a message: one from a sender with nothing pending first drops
    // what the table lacks, from the sender that holds the most of the short
    // bound (more of the other bound, then the first name, on a tie), oldest
    // first, then from the next.
    void admit(const Key& key, Pending message) {
        if (messages_of(key.first) == 0) {
            const auto short_of_messages = [&] { return pending_.size() >= kLimits.max_messages; };
            const auto short_of_bytes = [&] {
                return bytes_of(nullptr) + message.total > kLimits.max_announced_bytes;
            };
            while (short_of_messages()) {
                drop_oldest_while(largest_holder(true), short_of_messages);
            }
            while (short_of_bytes()) {
                drop_oldest_while(largest_holder(false), short_of_bytes);
            }
        }
        message.started_ns = now_ns_;
        message.arrival = next_arrival_++;
        pending_.emplace(key, std::move(message));
    }

    const std::string& largest_holder(bool by_messages) const {
        const std::string* largest = nullptr;
        std::pair<std::uint64_t, std::uint64_t> most;
        for (const std::string* sender : kSenders) {
            const std::uint64_t messages = messages_of(*sender);
            const std::uint64_t bytes = bytes_of(sender);
            const auto holding =
                by_messages ? std::make_pair(messages, bytes) : std::make_pair(bytes, messages);
            if (messages > 0 && (largest == nullptr || holding > most)) {
                largest = sender;
                most = holding;
            }
        }
        require(largest != nullptr);
        return *largest;
    }

    template <typename StillShort>
    void drop_oldest_while(const std::string& sender, const StillShort& still_short) {
        while (still_short()) {
            auto oldest = pending_.end();
            for (auto entry = pending_.begin(); entry != pending_.end(); ++entry) {
                if (entry->first.first == sender &&
                    (oldest == pending_.end() || entry->second.arrival < oldest->second.arrival)) {
                    oldest = entry;
                }
            }
            if (oldest == pending_.end()) {
                return;
            }
            pending_.erase(oldest);
        }
    }

    void check_bounds() const {
        require(store_.message_count() <= kLimits.max_messages);
        require(store_.announced_bytes() <= kLimits.max_announced_bytes);
        std::size_t messages = 0;
        std::uint64_t announced = 0;
        for (const std::string* sender : kSenders) {
            require(store_.message_count_of(*sender) <= kLimits.max_messages_per_sender);
            require(store_.announced_bytes_of(*sender) <= kLimits.max_announced_bytes_per_sender);
            messages += store_.message_count_of(*sender);
            announced += store_.announced_bytes_of(*sender);
        }
        require(messages == store_.message_count() && announced == store_.announced_bytes());
        require(store_.held_bytes() <=
                store_.announced_bytes() + store_.message_count() * kBookkeepingBytesPerMessage);
        for (const std::string* sender : kSenders) {
            require(store_.message_count_of(*sender) == messages_of(*sender));
            require(store_.announced_bytes_of(*sender) == bytes_of(sender));
        }
    }

    Input& input_;
    ReassemblyStore store_{kLimits};
    std::int64_t now_ns_ = 1'000'000 * kMillisecond;
    std::vector<Stream> streams_;
    std::uint32_t next_honest_id_[2] = {0, 0};
    // Every player's pending messages.
    std::map<Key, Pending> pending_;
    std::uint64_t next_arrival_ = 0;
    // (message id, count, total) -> index -> lengths given, for "a".
    std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>,
             std::map<std::uint16_t, std::set<std::size_t>>>
        fed_;
    HostileFragment recent_hostile_[2];
    std::size_t hostile_count_ = 0;
    std::uint64_t fed_bytes_ = 0;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> packet_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    Harness harness(input);
    harness.run();
    return 0;
}
