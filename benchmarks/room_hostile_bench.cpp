// What traffic the game never asked for costs the client's _poll: slot 3, a
// raw seat that the host took in as a player, floods the client with
// fragments written by hand, or keeps the client's reassembly table full
// while the host streams to it; and a client holds a hold's worth of data
// that came before the host's announce. Every figure is B's (the client's)
// _poll, timed call by call, or what B received.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_packets.hpp"
#include "bench_report.hpp"
#include "hand_frames.hpp"
#include "room_rig.hpp"
#include "room_tests.hpp"
#include "timed_polls.hpp"

namespace qop::bench {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::int32_t kClient = RoomRig::kClientPeer;
constexpr std::uint8_t kThirdSlot = 3;

void ignore_packet(const std::uint8_t*, std::size_t) {}

// Waits until `ready` or 10 s, then lets the relay's last writes settle.
void wait_for_flood(const std::atomic<bool>& ready) {
    const std::uint64_t limit = now_ns() + 10'000'000'000ull;
    while (!ready.load() && now_ns() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Sends through `seat`, polling while its queue is full; `blocked` is raised
// the first time it is.
void send_flooding(RawSeat& seat, const std::vector<std::uint8_t>& envelope,
                   std::atomic<bool>& blocked) {
    while (!seat.try_send(envelope)) {
        blocked = true;
        seat.poll();
    }
}

HandFrame from_third(std::uint64_t nonce) {
    HandFrame frame;
    frame.route = HandRoute::Direct;
    frame.sender = kThirdSlot;
    frame.target = static_cast<std::uint8_t>(kClient);
    frame.nonce = nonce;
    return frame;
}

}  // namespace

// Pairs of frames that each cost the receiver what it announces unless its
// store charges only what a fragment carries: a lone last fragment (index 1
// of 2, 1 byte) of a 16 MiB message, then a first fragment of the same
// message that does not fit it (1 byte, where the last fragment implies
// 16 MiB - 1), which discards the message. 94 bytes a pair on the relay
// (two 4-byte length prefixes, 9-byte envelope headers, 33-byte frame
// headers, 1-byte chunks). The pairs are sent as fast as the seat's queue
// takes them and a whole one-fragment packet marks their end; B's first poll
// comes once they are all sent (or the queue is full), then each of B's polls
// is timed until the marker is in.
void run_fragment_flood(const RigSettings& settings) {
    constexpr std::uint32_t kPairs = 8192;
    constexpr std::uint32_t kAnnouncedBytes = 16u * 1024 * 1024;
    RoomLayout layout;
    layout.raw_third = true;
    RoomRig room(settings.relay_waiting, settings.send_policy, layout);
    room.open();
    EngineDrive& a = room.host();
    EngineDrive& b = room.client();
    RawSeat& third = room.raw_third();
    std::atomic<bool> done{false};
    std::atomic<bool> flood_waiting{false};
    std::thread host([&] {
        while (!done.load()) {
            a.frame(ignore_packet);
        }
    });
    std::thread flooder([&] {
        std::vector<std::uint8_t> envelope;
        const std::uint8_t byte = 0x5A;
        HandFrame frame = from_third(third.nonce());
        frame.fragment_count = 2;
        frame.total_size = kAnnouncedBytes;
        for (std::uint32_t pair = 1; pair <= kPairs; ++pair) {
            frame.sequence = pair;
            frame.message_id = pair;
            frame.fragment_index = 1;
            write_hand_envelope(frame, &byte, 1, envelope);
            send_flooding(third, envelope, flood_waiting);
            frame.fragment_index = 0;
            write_hand_envelope(frame, &byte, 1, envelope);
            send_flooding(third, envelope, flood_waiting);
        }
        std::uint8_t marker[16];
        write_packet(marker, sizeof(marker), PacketType::Data, 1);
        HandFrame whole = from_third(third.nonce());
        whole.sequence = kPairs + 1;
        whole.message_id = kPairs + 1;
        write_hand_envelope(whole, marker, sizeof(marker), envelope);
        send_flooding(third, envelope, flood_waiting);
        flood_waiting = true;
        while (!done.load()) {
            third.service();
        }
    });
    wait_for_flood(flood_waiting);
    std::vector<std::uint64_t> poll_ns;
    bool marked = false;
    const std::uint64_t give_up = now_ns() + 300'000'000'000ull;
    while (!marked) {
        const std::uint64_t begin = now_ns();
        b.peer()._poll();
        poll_ns.push_back(now_ns() - begin);
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        while (b.take_packet(data, length)) {
            // Nothing of the pairs can complete: the marker is all there is.
            check_packet("B", data, length, 16);
            marked = true;
        }
        if (now_ns() > give_up) {
            fail("B: the fragment flood's end did not arrive within 300 s");
        }
    }
    done = true;
    flooder.join();
    host.join();
    const Row row{"qop", "tight", "reliable", 1};
    emit(row, "fragment_flood_poll_p50_ms", percentile_us(poll_ns, 0.5) / 1000.0, "ms");
    emit(row, "fragment_flood_poll_max_ms", percentile_us(poll_ns, 1.0) / 1000.0, "ms");
    emit(row, "fragment_flood_polls", static_cast<double>(poll_ns.size()), "polls");
}

// A streams 1 MiB reliable packets to B as fast as its send queue takes them
// (no credit window: a packet B never gets would stall one), B polls in a
// loop and checks each packet it gets; what B got in 2 s after 0.5 s of
// warm-up is measured, first in a quiet room, then while slot 3 keeps as
// much of B's reassembly table as it may full of first fragments it never
// completes: 128 KiB messages announced by their first 32-byte fragment of
// 4096, 512 at once and 64 more every 10 ms, each a new message.
void run_table_flood(bool quick, const RigSettings& settings) {
    constexpr std::size_t kSize = kMiB;
    constexpr std::uint16_t kHostileFragments = 4096;
    constexpr std::size_t kHostileChunk = 32;
    constexpr std::uint32_t kHostileTotal = kHostileFragments * kHostileChunk;
    const double warm_s = quick ? 0.2 : 0.5;
    const double measure_s = quick ? 0.5 : 2.0;
    RoomLayout layout;
    layout.raw_third = true;
    RoomRig room(settings.relay_waiting, settings.send_policy, layout);
    room.open();
    EngineDrive& a = room.host();
    EngineDrive& b = room.client();
    RawSeat& third = room.raw_third();
    std::atomic<bool> done{false};
    std::atomic<bool> hostile{false};
    std::thread source([&] {
        std::vector<std::uint8_t> packet(kSize);
        std::uint32_t sequence = 1;
        write_packet(packet.data(), kSize, PacketType::Data, sequence);
        while (!done.load()) {
            a.frame(ignore_packet);
            while (!done.load() && a.send(kClient, true, packet.data(), kSize) == godot::OK) {
                write_packet(packet.data(), kSize, PacketType::Data, ++sequence);
            }
        }
    });
    std::thread flooder([&] {
        std::vector<std::uint8_t> envelope;
        std::vector<std::uint8_t> chunk(kHostileChunk, 0x5A);
        std::atomic<bool> blocked{false};
        HandFrame frame = from_third(third.nonce());
        frame.fragment_count = kHostileFragments;
        frame.total_size = kHostileTotal;
        std::uint32_t message_id = 0;
        auto send_first_fragments = [&](int count) {
            for (int i = 0; i < count; ++i) {
                frame.message_id = ++message_id;
                frame.sequence = message_id;
                write_hand_envelope(frame, chunk.data(), chunk.size(), envelope);
                send_flooding(third, envelope, blocked);
            }
        };
        while (!hostile.load() && !done.load()) {
            third.service();
        }
        send_first_fragments(512);
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            send_first_fragments(64);
            third.service();
        }
    });
    // B's bytes in one window, the packets checked and in order (a packet
    // B never gets is a gap, not a fault: that is what is measured).
    std::uint32_t last = 0;
    auto measure = [&](double warm, double seconds) {
        const std::uint64_t from = now_ns() + static_cast<std::uint64_t>(warm * 1e9);
        const std::uint64_t until = from + static_cast<std::uint64_t>(seconds * 1e9);
        std::uint64_t bytes = 0;
        for (std::uint64_t now = now_ns(); now < until; now = now_ns()) {
            b.frame([&](const std::uint8_t* data, std::size_t length) {
                check_packet("B", data, length, kSize);
                const std::uint32_t sequence = read_head(data).sequence;
                if (sequence <= last) {
                    fail("B: 1 MiB packet %u arrived after %u", sequence, last);
                }
                last = sequence;
                if (now_ns() >= from) {
                    bytes += length;
                }
            });
        }
        return static_cast<double>(bytes) / seconds / 1e6;
    };
    const double quiet = measure(warm_s, measure_s);
    hostile = true;
    const double flooded = measure(warm_s, measure_s);
    done = true;
    flooder.join();
    source.join();
    const Row row{"qop", "tight", "reliable", kSize};
    emit(row, "honest_1mib_quiet_mb_s", quiet, "MB/s");
    emit(row, "flood_honest_1mib_mb_s", flooded, "MB/s");
}

// Slot 1 is a raw seat playing the host. It sends the client 2048 data
// frames of 16 KiB (a hold's worth: 32 MiB) carrying its nonce; the client
// polls (untimed) until it has read them all and holds them, not knowing the
// nonce. Then the seat announces that nonce, as a host without presence
// does (naming nobody: everyone is present), and each
// of the client's polls is timed from the next one on until all 2048 packets
// are in, in order and checked.
void run_held_release(const RigSettings& settings) {
    constexpr std::uint32_t kFrames = 2048;
    constexpr std::size_t kFrameBytes = 16 * 1024;
    constexpr std::size_t kChunk = kFrameBytes - kHandFrameHeaderBytes;
    constexpr std::uint64_t kNonce = 0x51A7E0F0C0FFEE01ull;
    RoomLayout layout;
    layout.raw_host = true;
    RoomRig room(settings.relay_waiting, settings.send_policy, layout);
    room.open();
    EngineDrive& b = room.client();
    RawSeat& host = room.raw_host();
    std::atomic<bool> done{false};
    std::atomic<bool> all_written{false};
    std::atomic<bool> announce{false};
    std::thread sender([&] {
        std::vector<std::uint8_t> envelope;
        std::vector<std::uint8_t> chunk(kChunk);
        std::atomic<bool> blocked{false};
        HandFrame frame;
        frame.route = HandRoute::Direct;
        frame.sender = 1;
        frame.target = static_cast<std::uint8_t>(kClient);
        frame.nonce = kNonce;
        for (std::uint32_t sequence = 1; sequence <= kFrames; ++sequence) {
            write_packet(chunk.data(), kChunk, PacketType::Data, sequence);
            frame.sequence = sequence;
            frame.message_id = sequence;
            write_hand_envelope(frame, chunk.data(), chunk.size(), envelope);
            send_flooding(host, envelope, blocked);
        }
        while (!host.flushed()) {
            host.poll();
        }
        all_written = true;
        while (!announce.load()) {
            host.poll();
        }
        host.announce(kNonce);
        while (!done.load()) {
            host.poll();
        }
    });
    // The client reads everything, holding it, until its socket and the
    // relay have had nothing more for it for 20 polls.
    const std::uint64_t give_up = now_ns() + 60'000'000'000ull;
    int quiet_polls = 0;
    while (quiet_polls < 20) {
        b.peer()._poll();
        const bool settled = all_written.load() && room.relay().tcp_bytes_pending_to(kClient) == 0;
        quiet_polls = settled ? quiet_polls + 1 : 0;
        if (b.peer()._get_available_packet_count() != 0 || now_ns() > give_up) {
            fail("B: the data sent before the announce %s",
                 now_ns() > give_up ? "never settled" : "was delivered before it");
        }
    }
    announce = true;
    std::vector<std::uint64_t> poll_ns;
    std::size_t most_in_one_poll = 0;
    for (const TimedPoll& poll : time_polls_in_order(b, kFrames, kChunk, "held", give_up)) {
        // Timed from the poll that read the announce (the first to deliver).
        if (poll.packets > 0 || !poll_ns.empty()) {
            poll_ns.push_back(poll.ns);
        }
        most_in_one_poll = std::max(most_in_one_poll, poll.packets);
    }
    done = true;
    sender.join();
    const Row row{"qop", "tight", "reliable", kFrameBytes};
    emit(row, "held_release_poll_p50_ms", percentile_us(poll_ns, 0.5) / 1000.0, "ms");
    emit(row, "held_release_poll_max_ms", percentile_us(poll_ns, 1.0) / 1000.0, "ms");
    emit(row, "held_release_packets_per_poll_max", static_cast<double>(most_in_one_poll),
         "packets");
}

}  // namespace qop::bench
