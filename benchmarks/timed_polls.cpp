/*
 * Times each of B's _poll calls alone while checking that a known run of packets arrives whole and
 * in sequence. Packets are read after the timed call, so their checks stay out of the figure.
 */
#include "timed_polls.hpp"

#include "bench_packets.hpp"
#include "bench_report.hpp"

namespace qop::bench {

std::vector<TimedPoll> time_polls_in_order(EngineDrive& b, std::uint32_t packets, std::size_t size,
                                           const char* what, std::uint64_t give_up_ns) {
    std::vector<TimedPoll> polls;
    std::uint32_t expected = 1;
    while (expected <= packets) {
        TimedPoll poll;
        const std::uint64_t begin = now_ns();
        b.peer()._poll();
        // Only _poll itself is timed; polls that hand over no packet are recorded too.
        poll.ns = now_ns() - begin;
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        while (b.take_packet(data, length)) {
            check_packet("B", data, length, size);
            if (read_head(data).sequence != expected) {
                fail("B: %s packet %u arrived as %u", what, expected, read_head(data).sequence);
            }
            ++expected;
            ++poll.packets;
        }
        polls.push_back(poll);
        // Checked after every poll, including the one that completes the run.
        if (now_ns() > give_up_ns) {
            fail("B: %u of the %u %s packets arrived in time", expected - 1, packets, what);
        }
    }
    return polls;
}

}  // namespace qop::bench
