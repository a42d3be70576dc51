#pragma once

// B's _poll calls, each timed on its own, while a known run of packets comes
// in: every packet is checked (size, bytes, and sequence 1, 2, 3... in order)
// after its poll's timing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "room_rig.hpp"

namespace qop::bench {

struct TimedPoll {
    std::uint64_t ns = 0;
    std::size_t packets = 0;  // handed over by this poll
};

// Polls `b` until `packets` packets of `size` bytes have come, in order; fails
// the run (naming `what`) on one out of order or once `give_up_ns` passes.
std::vector<TimedPoll> time_polls_in_order(EngineDrive& b, std::uint32_t packets, std::size_t size,
                                           const char* what, std::uint64_t give_up_ns);

}  // namespace qop::bench
