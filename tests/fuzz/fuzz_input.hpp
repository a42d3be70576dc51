#pragma once

// What every fuzz target reads its input with and checks its properties by.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qop::fuzz {

// A property that does not hold is a finding: the fuzzer sees the abort.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The input as a stream; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }
    std::uint32_t u16() { return (static_cast<std::uint32_t>(byte()) << 8) | byte(); }
    std::uint32_t u24() { return (u16() << 8) | byte(); }
    // Up to `count` bytes, fewer at the end.
    std::vector<std::uint8_t> bytes(std::size_t count) {
        const std::size_t available = empty() ? 0 : size_ - position_;
        const std::size_t taken = count < available ? count : available;
        std::vector<std::uint8_t> out(data_ + position_, data_ + position_ + taken);
        position_ += taken;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// A 64-bit mixer (splitmix64's): the same seed gives the same sequence.
inline std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// Shuffles `items` in place (Fisher-Yates), moving `seed` on.
template <typename Item>
void shuffle(std::vector<Item>& items, std::uint64_t& seed) {
    for (std::size_t i = items.size(); i > 1; --i) {
        seed = mix(seed);
        std::swap(items[i - 1], items[seed % i]);
    }
}

// Every item twice in a row: each delivery duplicated at once.
template <typename Item>
void each_twice(std::vector<Item>& items) {
    std::vector<Item> twice;
    twice.reserve(2 * items.size());
    for (const Item& item : items) {
        twice.push_back(item);
        twice.push_back(item);
    }
    items.swap(twice);
}

// A TCP frame limit from four bytes: small (1 to 4096) unless the top bit is
// set, so that over-limit prefixes are easy to reach; any 32-bit limit then.
inline std::uint32_t frame_limit_of(const std::uint8_t* bytes) {
    const std::uint32_t limit = (static_cast<std::uint32_t>(bytes[0]) << 24) |
                                (static_cast<std::uint32_t>(bytes[1]) << 16) |
                                (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
    return (bytes[0] & 0x80) == 0 ? 1 + limit % 4096 : limit;
}

}  // namespace qop::fuzz
