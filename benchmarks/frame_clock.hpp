#pragma once

// Paces a loop as a game's frames are paced: in 60 Hz mode tick() sleeps
// until the next frame (frames missed by a late wake are skipped, keeping
// the phase); in tight mode it returns at once.

#include <cstdint>

#include "bench_report.hpp"

namespace qop::bench {

inline constexpr std::uint64_t kFrameNs = 1'000'000'000ull / 60;

class FrameClock {
public:
    FrameClock(bool hz60, std::uint64_t first_frame_ns) : hz60_(hz60), next_(first_frame_ns) {}
    void tick() {
        if (!hz60_) {
            return;
        }
        sleep_until_ns(next_);
        const std::uint64_t now = now_ns();
        next_ += kFrameNs;
        while (next_ <= now) {
            next_ += kFrameNs;
        }
    }
    // When the next tick() returns (60 Hz mode).
    std::uint64_t next_frame_ns() const { return next_; }

private:
    bool hz60_;
    std::uint64_t next_;
};

}  // namespace qop::bench
