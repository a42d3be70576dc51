#include "multiplayer/peer_reassembly_store.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>

namespace qop::network {
namespace {

// Pages small enough that the allocator serves them from its heap without a
// system call, large enough that a 16 MiB message needs only 256 of them.
constexpr std::size_t kPageBytes = 65536;

// What the caller promises; checked again so that no frame can index past
// the slots or announce what the store cannot hold.
bool fragment_is_well_formed(const PeerFrameHeader& header, std::size_t chunk_size) {
    return header.fragment_count >= 1 && header.fragment_count <= kMaxPeerFragments &&
           header.fragment_index < header.fragment_count && header.total_size >= 1 &&
           header.total_size <= kMaxPeerPacketBytes && chunk_size >= 1 &&
           chunk_size <= header.total_size;
}

// The chunk size that the first fragment to arrive shows, whichever it is:
// false when no layout fits it. Every fragment but the last is full and the
// last one is not empty.
bool chunk_size_shown(std::uint32_t total_bytes, std::uint16_t fragment_count, std::uint16_t index,
                      std::size_t chunk_size, std::uint32_t& chunk_bytes) {
    const std::uint64_t before_last = fragment_count - 1u;
    std::uint64_t chunk = chunk_size;
    if (index == before_last && before_last > 0) {
        // The last fragment alone: what comes before it splits evenly.
        const std::uint64_t rest = total_bytes - chunk_size;
        if (rest == 0 || rest % before_last != 0) {
            return false;
        }
        chunk = rest / before_last;
    }
    if (before_last * chunk >= total_bytes || total_bytes - before_last * chunk > chunk) {
        return false;
    }
    chunk_bytes = static_cast<std::uint32_t>(chunk);
    return true;
}

}  // namespace

struct ReassemblyStore::PartialMessage {
    std::uint32_t total_bytes = 0;
    std::uint32_t received_bytes = 0;
    std::uint16_t fragment_count = 0;
    std::uint16_t received_fragments = 0;
    // Every fragment but the last carries this many bytes, and fragment i
    // starts at i * chunk_bytes; 0 until the first fragment has shown it.
    std::uint32_t chunk_bytes = 0;
    // While every fragment has come in order: the packet so far, with room
    // reserved for the whole of it once its first fragment is in.
    std::vector<std::uint8_t> packet;
    // Once one came out of order: the message's bytes, page by page; a page
    // exists once a fragment has written into it.
    std::vector<std::unique_ptr<std::uint8_t[]>> pages;
    // One bit per fragment index that has been stored.
    std::array<std::uint64_t, (kMaxPeerFragments + 63) / 64> stored{};
    std::int64_t started_ns = 0;
    // Where the message stands in the order of arrival among all messages:
    // many can start at one reading of the clock.
    std::uint64_t arrival = 0;

    bool holds(std::uint16_t index) const {
        return ((stored[index / 64] >> (index % 64)) & 1u) != 0;
    }
    // Checks every fragment against the chunk size its first one showed: the
    // fragments of one message tile its bytes exactly, so a fragment that
    // does not fit the layout cannot belong to it.
    bool fits_layout(std::uint16_t index, std::size_t chunk_size) const {
        const std::uint64_t before_last = fragment_count - 1u;
        const std::uint64_t expected = index == before_last
                                           ? total_bytes - before_last * chunk_bytes
                                           : std::uint64_t{chunk_bytes};
        return chunk_size == expected;
    }
    void place(std::uint16_t index, const std::uint8_t* chunk, std::size_t chunk_size) {
        const std::size_t offset = static_cast<std::size_t>(index) * chunk_bytes;
        if (pages.empty() && offset == packet.size()) {
            if (packet.capacity() == 0) {
                packet.reserve(total_bytes);
            }
            packet.insert(packet.end(), chunk, chunk + chunk_size);
        } else {
            if (pages.empty()) {
                move_to_pages();
            }
            write_to_pages(offset, chunk, chunk_size);
        }
        stored[index / 64] |= std::uint64_t{1} << (index % 64);
    }
    std::size_t page_size(std::size_t page) const {
        return std::min(kPageBytes, total_bytes - page * kPageBytes);
    }
    // What came in order so far goes to the pages, and its buffer is given back.
    void move_to_pages() {
        pages.resize((total_bytes + kPageBytes - 1) / kPageBytes);
        write_to_pages(0, packet.data(), packet.size());
        std::vector<std::uint8_t>().swap(packet);
    }
    void write_to_pages(std::size_t offset, const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            const std::size_t page = offset / kPageBytes;
            const std::size_t within = offset % kPageBytes;
            if (pages[page] == nullptr) {
                // Left uninitialized on purpose (no make_unique, which would
                // zero it): only fragments ever write it.
                pages[page].reset(new std::uint8_t[page_size(page)]);
            }
            const std::size_t step = std::min(size, page_size(page) - within);
            std::memcpy(pages[page].get() + within, bytes, step);
            offset += step;
            bytes += step;
            size -= step;
        }
    }
    // Every index is in, each at its own offset: the packet is whole.
    bool take_packet(std::vector<std::uint8_t>& out) {
        if (pages.empty()) {
            if (packet.size() != total_bytes) {
                return false;
            }
            out = std::move(packet);
            return true;
        }
        if (received_bytes != total_bytes) {
            return false;
        }
        out.clear();
        out.reserve(total_bytes);
        for (std::size_t page = 0; page < pages.size(); ++page) {
            if (pages[page] == nullptr) {
                return false;
            }
            out.insert(out.end(), pages[page].get(), pages[page].get() + page_size(page));
        }
        return true;
    }
    std::uint64_t heap_bytes() const {
        std::uint64_t bytes =
            sizeof(PartialMessage) + packet.capacity() + pages.capacity() * sizeof(pages[0]);
        for (std::size_t page = 0; page < pages.size(); ++page) {
            bytes += pages[page] != nullptr ? page_size(page) : 0;
        }
        return bytes;
    }
};

ReassemblyStore::ReassemblyStore(ReassemblyLimits limits) : limits_(limits) {}

ReassemblyStore::~ReassemblyStore() = default;

bool ReassemblyStore::has_room_for(const std::string& sender, std::uint32_t total_bytes) const {
    if (messages_.size() >= limits_.max_messages ||
        total_bytes > limits_.max_announced_bytes - announced_bytes_) {
        return false;
    }
    const auto share = shares_.find(sender);
    if (share == shares_.end()) {
        return limits_.max_messages_per_sender > 0 &&
               total_bytes <= limits_.max_announced_bytes_per_sender;
    }
    return share->second.messages < limits_.max_messages_per_sender &&
           share->second.announced_bytes <= limits_.max_announced_bytes_per_sender &&
           total_bytes <= limits_.max_announced_bytes_per_sender - share->second.announced_bytes;
}

bool ReassemblyStore::make_room_for(const std::string& sender, std::uint32_t total_bytes) {
    if (has_room_for(sender, total_bytes)) {
        return true;
    }
    // Only a sender with nothing pending may take room from others, and never
    // more than its own share or the table could give it.
    if (shares_.count(sender) != 0 || limits_.max_messages == 0 ||
        limits_.max_messages_per_sender == 0 || total_bytes > limits_.max_announced_bytes ||
        total_bytes > limits_.max_announced_bytes_per_sender) {
        return false;
    }
    const auto short_of_messages = [&] { return messages_.size() >= limits_.max_messages; };
    const auto short_of_bytes = [&] {
        return total_bytes > limits_.max_announced_bytes - announced_bytes_;
    };
    while (short_of_messages()) {
        drop_oldest_while(largest_holder(Bound::Messages), short_of_messages);
    }
    while (short_of_bytes()) {
        drop_oldest_while(largest_holder(Bound::AnnouncedBytes), short_of_bytes);
    }
    return true;
}

std::string ReassemblyStore::largest_holder(Bound bound) const {
    const auto holding = [bound](const SenderShare& share) {
        return bound == Bound::Messages
                   ? std::make_pair(std::uint64_t{share.messages}, share.announced_bytes)
                   : std::make_pair(share.announced_bytes, std::uint64_t{share.messages});
    };
    // Ties go to the one that holds more of the other bound (bytes short, a
    // single large message of an honest sender weighs as much as a
    // flooder's many small ones, and the flooder holds more messages), then
    // to the first by name.
    auto largest = shares_.begin();
    for (auto share = shares_.begin(); share != shares_.end(); ++share) {
        if (holding(share->second) > holding(largest->second)) {
            largest = share;
        }
    }
    return largest->first;
}

void ReassemblyStore::drop_oldest_while(const std::string& sender,
                                        const std::function<bool()>& still_short) {
    std::vector<std::map<Key, std::unique_ptr<PartialMessage>>::iterator> theirs;
    for (auto entry = messages_.lower_bound(Key(sender, 0));
         entry != messages_.end() && entry->first.first == sender; ++entry) {
        theirs.push_back(entry);
    }
    // Oldest first: over the TCP relay a sender's fragments arrive in order,
    // so a message of a sender that has started others since has stopped
    // coming. The oldest is the least likely ever to complete, and the
    // nearest to expiring anyway; a message still under way is the newest.
    std::sort(theirs.begin(), theirs.end(), [](const auto& left, const auto& right) {
        return left->second->arrival < right->second->arrival;
    });
    for (const auto& entry : theirs) {
        if (!still_short()) {
            return;
        }
        erase(entry);
    }
}

bool ReassemblyStore::add_fragment(const std::string& sender, const PeerFrameHeader& header,
                                   const std::uint8_t* chunk, std::size_t chunk_size,
                                   std::int64_t now_ns, std::vector<std::uint8_t>& packet) {
    if (chunk == nullptr || !fragment_is_well_formed(header, chunk_size)) {
        return false;
    }
    Key key(sender, header.message_id);
    auto entry = messages_.find(key);
    if (entry == messages_.end()) {
        // Every fragment carries at least one byte, so a message announcing
        // more fragments than bytes could never complete; it would only hold
        // room until it expired. Nor may a fragment that fits no layout take
        // room, least of all someone else's. Room is made before the new
        // message takes any memory, so the table's bounds hold throughout.
        std::uint32_t chunk_bytes = 0;
        if (header.fragment_count > header.total_size ||
            !chunk_size_shown(header.total_size, header.fragment_count, header.fragment_index,
                              chunk_size, chunk_bytes) ||
            !make_room_for(sender, header.total_size)) {
            return false;
        }
        auto message = std::make_unique<PartialMessage>();
        message->total_bytes = header.total_size;
        message->fragment_count = header.fragment_count;
        message->chunk_bytes = chunk_bytes;
        message->started_ns = now_ns;
        message->arrival = next_arrival_++;
        const auto share = shares_.try_emplace(sender).first;
        try {
            entry = messages_.emplace(std::move(key), std::move(message)).first;
        } catch (...) {
            // Out of memory: the books stay as they were.
            if (share->second.messages == 0) {
                shares_.erase(share);
            }
            throw;
        }
        ++share->second.messages;
        share->second.announced_bytes += header.total_size;
        announced_bytes_ += header.total_size;
    }
    PartialMessage& message = *entry->second;
    if (message.fragment_count != header.fragment_count ||
        message.total_bytes != header.total_size) {
        erase(entry);
        return false;
    }
    if (message.holds(header.fragment_index)) {
        return false;
    }
    if (chunk_size > message.total_bytes - message.received_bytes ||
        !message.fits_layout(header.fragment_index, chunk_size)) {
        erase(entry);
        return false;
    }
    message.place(header.fragment_index, chunk, chunk_size);
    message.received_bytes += static_cast<std::uint32_t>(chunk_size);
    ++message.received_fragments;
    if (message.received_fragments < message.fragment_count) {
        return false;
    }
    const bool complete = message.take_packet(packet);
    erase(entry);
    return complete;
}

void ReassemblyStore::expire(std::int64_t now_ns) {
    // Nothing can be older than the age limit before the clock has run that
    // long; the subtraction below would overflow.
    if (now_ns < std::numeric_limits<std::int64_t>::min() + limits_.max_age_ns) {
        return;
    }
    const std::int64_t oldest_kept = now_ns - limits_.max_age_ns;
    for (auto entry = messages_.begin(); entry != messages_.end();) {
        auto next = std::next(entry);
        if (entry->second->started_ns < oldest_kept) {
            erase(entry);
        }
        entry = next;
    }
}

void ReassemblyStore::forget_sender(const std::string& sender) {
    auto entry = messages_.lower_bound(Key(sender, 0));
    while (entry != messages_.end() && entry->first.first == sender) {
        auto next = std::next(entry);
        erase(entry);
        entry = next;
    }
}

void ReassemblyStore::clear() {
    messages_.clear();
    shares_.clear();
    announced_bytes_ = 0;
}

std::size_t ReassemblyStore::message_count() const {
    return messages_.size();
}

std::uint64_t ReassemblyStore::announced_bytes() const {
    return announced_bytes_;
}

std::uint64_t ReassemblyStore::held_bytes() const {
    std::uint64_t held = 0;
    for (const auto& entry : messages_) {
        held += entry.second->heap_bytes();
    }
    return held;
}

std::size_t ReassemblyStore::message_count_of(const std::string& sender) const {
    const auto share = shares_.find(sender);
    return share == shares_.end() ? 0 : share->second.messages;
}

std::uint64_t ReassemblyStore::announced_bytes_of(const std::string& sender) const {
    const auto share = shares_.find(sender);
    return share == shares_.end() ? 0 : share->second.announced_bytes;
}

void ReassemblyStore::erase(std::map<Key, std::unique_ptr<PartialMessage>>::iterator entry) {
    const std::uint64_t total = entry->second->total_bytes;
    announced_bytes_ -= std::min(total, announced_bytes_);
    const auto share = shares_.find(entry->first.first);
    if (share != shares_.end()) {
        share->second.announced_bytes -= std::min(total, share->second.announced_bytes);
        if (--share->second.messages == 0) {
            shares_.erase(share);
        }
    }
    messages_.erase(entry);
}

}  // namespace qop::network
