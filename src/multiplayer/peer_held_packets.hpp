#pragma once

// What a client holds while it does not yet know the room's session nonce
// (the host hands it out as the client arrives, and announces it every few
// seconds): the data frames other players send it meanwhile, to be judged
// once the nonce is known. The hold is bounded.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qop::network {

struct HeldInboundFrame {
    std::string sender;  // player id
    bool reliable = false;
    std::vector<std::uint8_t> frame;  // the PeerDataFrame bytes
};

// How much a hold takes: items and the bytes they carry.
struct HoldLimits {
    std::size_t max_items = 2048;
    std::uint64_t max_bytes = 33554432;
};

// A FIFO bounded by item count and bytes.
template <typename Item>
class BoundedHold {
public:
    explicit BoundedHold(HoldLimits limits = {}) : limits_(limits) {}

    // False, holding nothing, when the item would pass either bound.
    bool hold(Item item, std::size_t size) {
        if (items_.size() >= limits_.max_items || size > limits_.max_bytes - bytes_) {
            return false;
        }
        items_.emplace_back(std::move(item), size);  // a failed allocation changes nothing
        bytes_ += size;
        return true;
    }
    // The oldest item; the hold must not be empty.
    Item take_front() {
        Item item = std::move(items_.front().first);
        bytes_ -= items_.front().second;
        items_.pop_front();
        return item;
    }
    std::deque<Item> take_all() {
        std::deque<Item> all;
        while (!items_.empty()) {
            all.push_back(take_front());
        }
        return all;
    }
    // Frees what was held; cannot throw (a deque keeps only its small map).
    void clear() noexcept {
        items_.clear();
        bytes_ = 0;
    }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::uint64_t bytes() const { return bytes_; }
    std::size_t front_size() const { return items_.front().second; }

private:
    HoldLimits limits_;
    std::deque<std::pair<Item, std::size_t>> items_;
    std::uint64_t bytes_ = 0;
};

}  // namespace qop::network
