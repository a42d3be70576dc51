#pragma once

// The room bench's tests that live in files of their own (room_bench.cpp
// runs them): each makes its rooms, measures and emits its figures.

#include "bench_relay.hpp"
#include "relay/network_transport.hpp"

namespace qop::bench {

// How every room of a run is set up (the bench's comparison options).
struct RigSettings {
    BenchRelay::Waiting relay_waiting = BenchRelay::Waiting::Spin;
    qop::network::SendPolicy send_policy = qop::network::SendPolicy::WriteThroughWhenIdle;
};

// A late client joins a room whose host is up and polled: from its
// connect_from_data_plane to its own peer_connected(1) and to the host's
// peer_connected(2). room_join_bench.cpp.
void run_join(bool hz60, bool quick, const RigSettings& settings);

// Hostile and held traffic against the client's _poll. room_hostile_bench.cpp.
void run_fragment_flood(const RigSettings& settings);
void run_table_flood(bool quick, const RigSettings& settings);
void run_held_release(const RigSettings& settings);

}  // namespace qop::bench
