// A late joiner: the host is up and polled, then a client calls
// connect_from_data_plane. Timed from that call to the client's
// peer_connected(1), with the client's status CONNECTED (the engine's
// connected_to_server), and to the host's peer_connected(2). Both peers run
// on this one thread, as two engines' frames interleaved: `tight` polls them
// in turn without pause, `60hz` runs each at 60 frames a second, the client
// half a frame after the host, and the client connects from its frame, after
// that frame's poll, as a script would. The signals are read from the engine
// host's record of emissions. Each join is a fresh peer object; it closes and
// the host reports it gone before the next one joins.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "frame_clock.hpp"
#include "room_rig.hpp"
#include "room_tests.hpp"

namespace qop::bench {
namespace {

constexpr std::uint64_t kJoinLimitNs = 10'000'000'000;

struct JoinTimes {
    std::uint64_t connected_ns = 0;
    std::uint64_t host_reports_ns = 0;
    std::uint64_t connected_frames = 0;     // the client's frames after its connect call
    std::uint64_t host_reports_frames = 0;  // the host's frames after that call
};

// Whether `object` emitted `signal` with argument `peer` among the emissions
// recorded since `seen`, which moves past them all.
bool emitted_since(const godot_standin::EngineHost& engine, std::size_t& seen, std::uint64_t object,
                   const char* signal, std::int64_t peer) {
    bool found = false;
    const std::vector<godot_standin::SignalEmission>& emissions = engine.emissions();
    for (; seen < emissions.size(); ++seen) {
        const godot_standin::SignalEmission& emission = emissions[seen];
        found = found || (emission.instance_id == object && emission.signal == signal &&
                          emission.arguments.size() == 1 &&
                          static_cast<std::int64_t>(emission.arguments[0]) == peer);
    }
    return found;
}

JoinTimes join_once(RoomRig& room, bool hz60) {
    godot_standin::EngineHost& engine = room.engine();
    QOPMultiplayerPeer& host = room.host().peer();
    const std::uint64_t host_id = host.get_instance_id();
    QOPMultiplayerPeer* client = room.make_peer();
    const std::uint64_t client_id = client->get_instance_id();
    engine.watch(client, "peer_connected");
    EngineDrive drive(*client);
    auto ignore = [](const std::uint8_t*, std::size_t) {};

    // Host frames fall on the frame grid, the client's half a frame later;
    // the client connects in its first frame.
    std::uint64_t next_host = now_ns() + 2'000'000;
    std::uint64_t next_client = next_host + kFrameNs / 2;
    auto advance = [](std::uint64_t& next) {
        const std::uint64_t now = now_ns();
        next += kFrameNs;
        while (next <= now) {
            next += kFrameNs;
        }
    };
    if (hz60) {
        // Host frames before the join, as in a running game.
        while (next_host < next_client) {
            sleep_until_ns(next_host);
            room.host().frame(ignore);
            advance(next_host);
        }
        sleep_until_ns(next_client);
        advance(next_client);
    }
    // Each side's emissions are looked for from here on.
    std::size_t host_seen = engine.emissions().size();
    std::size_t client_seen = host_seen;
    const std::uint64_t joined_at = now_ns();
    room.start_connect(client, 1);

    JoinTimes times;
    bool connected = false;
    bool reported = false;
    std::uint64_t client_frames = 0;
    std::uint64_t host_frames = 0;
    const std::uint64_t give_up = joined_at + kJoinLimitNs;
    while (!connected || !reported) {
        const bool host_turn = !hz60 || next_host <= next_client;
        if (hz60) {
            sleep_until_ns(host_turn ? next_host : next_client);
            advance(host_turn ? next_host : next_client);
        }
        if (host_turn || !hz60) {
            room.host().frame(ignore);
            ++host_frames;
            if (!reported && emitted_since(engine, host_seen, host_id, "peer_connected", 2)) {
                times.host_reports_ns = now_ns() - joined_at;
                times.host_reports_frames = host_frames;
                reported = true;
            }
        }
        if (!host_turn || !hz60) {
            drive.frame(ignore);
            ++client_frames;
            if (!connected && emitted_since(engine, client_seen, client_id, "peer_connected", 1)) {
                if (client->_get_connection_status() !=
                    godot::MultiplayerPeer::CONNECTION_CONNECTED) {
                    fail("join: the client reported the host while its status was %d",
                         static_cast<int>(client->_get_connection_status()));
                }
                times.connected_ns = now_ns() - joined_at;
                times.connected_frames = client_frames;
                connected = true;
            }
        }
        if (now_ns() > give_up) {
            fail("join: within 10 s the client %s and the host %s",
                 connected ? "was connected" : "was not connected",
                 reported ? "reported it" : "did not report it");
        }
    }

    // It leaves; the host hears its goodbye and reports it gone before the
    // next one joins.
    client->_close();
    const std::uint64_t leave_limit = now_ns() + kJoinLimitNs;
    while (!emitted_since(engine, host_seen, host_id, "peer_disconnected", 2)) {
        if (now_ns() > leave_limit) {
            fail("join: the host did not report the client gone within 10 s");
        }
        room.host().frame(ignore);
    }
    room.free_peer(client);
    engine.clear_emissions();
    return times;
}

std::uint64_t nearest_rank(std::vector<std::uint64_t> values, double fraction) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

}  // namespace

void run_join(bool hz60, bool quick, const RigSettings& settings) {
    const int repeats = quick ? 5 : 20;
    RoomLayout layout;
    layout.host_limits_lifted = true;
    RoomRig room(settings.relay_waiting, settings.send_policy, layout);
    room.open_host_only();
    godot_standin::EngineHost& engine = room.engine();
    engine.watch(&room.host().peer(), "peer_connected");
    engine.watch(&room.host().peer(), "peer_disconnected");
    engine.clear_emissions();
    std::vector<std::uint64_t> connected_ns, host_reports_ns, connected_frames, host_frames;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const JoinTimes times = join_once(room, hz60);
        connected_ns.push_back(times.connected_ns);
        host_reports_ns.push_back(times.host_reports_ns);
        connected_frames.push_back(times.connected_frames);
        host_frames.push_back(times.host_reports_frames);
    }
    const Row row{"qop", hz60 ? "60hz" : "tight", "-", 0};
    emit(row, "join_connected_ms", percentile_us(connected_ns, 0.5) / 1000.0, "ms");
    emit(row, "join_connected_max_ms", percentile_us(connected_ns, 1.0) / 1000.0, "ms");
    emit(row, "join_host_reports_ms", percentile_us(host_reports_ns, 0.5) / 1000.0, "ms");
    emit(row, "join_host_reports_max_ms", percentile_us(host_reports_ns, 1.0) / 1000.0, "ms");
    if (hz60) {
        emit(row, "join_connected_frames", static_cast<double>(nearest_rank(connected_frames, 0.5)),
             "frames");
        emit(row, "join_connected_frames_max",
             static_cast<double>(nearest_rank(connected_frames, 1.0)), "frames");
        emit(row, "join_host_reports_frames", static_cast<double>(nearest_rank(host_frames, 0.5)),
             "frames");
        emit(row, "join_host_reports_frames_max",
             static_cast<double>(nearest_rank(host_frames, 1.0)), "frames");
    }
}

}  // namespace qop::bench
