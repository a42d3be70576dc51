/*
 * Builds and tears down a benchmark room: a relay with two or three seats, one data-plane context
 * per seat, and QOPMultiplayerPeers made through the SDK library loaded into the engine host.
 * start() has to run first, loading the library and starting the relay. open() or open_host_only()
 * then connects peers by seat index (0 host, 1 client, 2 third) and runs engine frames until
 * traffic shows the room is up, failing the run after 10 s. The EngineDrives hold their peers by
 * reference, so the destructor drops the drives before it frees the peers.
 */
#include "room_rig.hpp"

#include <limits>

#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include "bench_report.hpp"
#include "godot_adapter/godot_string_conversion.hpp"
#include "godot_adapter/multiplayer_peer_seams.hpp"
#include "godot_adapter/sdk_library_entry.hpp"
#include "hand_frames.hpp"

namespace qop::bench {
namespace {

using qop::godot_adapter::to_godot_string;

// Passed to the relay; descriptors read the limit back from the relay, not from this constant.
constexpr std::uint32_t kUdpPayloadMaxBytes = 1200;
constexpr std::uint32_t kTcpFrameMaxBytes = 65536;
// 10 s in nanoseconds, the deadline every seating loop below compares now_ns() against.
constexpr std::uint64_t kJoinLimitNs = 10'000'000'000;

// Seat order fixes the indices start_connect takes: index 0 is slot 1, the host; index 1 is slot
// 2; index 2, slot 3, exists only when the layout seats a raw third.
std::vector<RelaySeat> seats_of(const RoomLayout& layout) {
    std::vector<RelaySeat> seats{{"token-host", "host-player", 1},
                                 {"token-client", "client-player", 2}};
    if (layout.raw_third) {
        seats.push_back({"token-third", "third-player", 3});
    }
    return seats;
}

// Both transports point at loopback on the relay's ports, so one seat's descriptor differs from
// another's only by its token.
std::string descriptor_json(const BenchRelay& relay, const std::string& token) {
    return R"({"version":1,"token":")" + token +
           R"(","expiresAtUnixSeconds":4102444800,"transports":{"tcp":{"host":"127.0.0.1","port":)" +
           std::to_string(relay.tcp_port()) + R"(,"frameMaxBytes":)" +
           std::to_string(kTcpFrameMaxBytes) + R"(},"rawUdp":{"host":"127.0.0.1","port":)" +
           std::to_string(relay.udp_port()) + R"(,"payloadMaxBytes":)" +
           std::to_string(relay.udp_payload_max_bytes()) + "}}}";
}

// Every seat is listed as a player, the seat this context is for included, so only the token and
// player_id tell the contexts apart.
godot::Dictionary context_for(const BenchRelay& relay, const RelaySeat& seat) {
    godot::Array players;
    for (const RelaySeat& other : relay.seats()) {
        godot::Dictionary player;
        player["id"] = to_godot_string(other.player_id);
        player["name"] = to_godot_string("Player " + std::to_string(other.slot));
        players.push_back(player);
    }
    godot::Dictionary context;
    context["sdk_descriptor_json"] = to_godot_string(descriptor_json(relay, seat.token));
    context["room_id"] = to_godot_string("bench-room");
    context["player_id"] = to_godot_string(seat.player_id);
    // The host is whichever seat comes first, which seats_of makes slot 1.
    context["host_id"] = to_godot_string(relay.seats().front().player_id);
    context["players"] = players;
    return context;
}

}  // namespace

RoomRig::RoomRig(BenchRelay::Waiting relay_waiting, qop::network::SendPolicy send_policy,
                 RoomLayout layout)
    : relay_(seats_of(layout), kUdpPayloadMaxBytes, relay_waiting),
      send_policy_(send_policy),
      layout_(layout) {}

// The drives go first because they reference the peers; the peers are then freed through the
// engine host while the relay still runs. A null pointer is a seat that never got a peer, as with
// a raw host.
RoomRig::~RoomRig() {
    host_drive_.reset();
    client_drive_.reset();
    for (QOPMultiplayerPeer* peer : {host_, client_}) {
        if (peer != nullptr) {
            engine_.free(peer);
        }
    }
    relay_.stop();
}

QOPMultiplayerPeer* RoomRig::make_peer() {
    qop::godot_adapter::MultiplayerPeerSeams seams =
        qop::godot_adapter::system_multiplayer_peer_seams();
    const qop::network::SendPolicy policy = send_policy_;
    // The policy is captured by value, so every transport the peer makes later writes under the
    // rig's policy.
    seams.connect.make_reliable = [policy] {
        return qop::network::make_tcp_transport(qop::network::kRelayHandshakeDeadline, policy);
    };
    seams.connect.make_unreliable = [policy] {
        return qop::network::make_udp_transport(qop::network::kRelayHandshakeDeadline, policy);
    };
    if (layout_.host_limits_lifted) {
        seams.presence.admissions_per_period = std::numeric_limits<std::int32_t>::max();
        seams.presence.announce_interval_ns = 0;
    }
    return memnew(QOPMultiplayerPeer(std::move(seams)));
}

void RoomRig::start_connect(QOPMultiplayerPeer* peer, std::size_t seat_index) {
    const RelaySeat& seat = relay_.seats()[seat_index];
    const godot::Variant started =
        engine_.call(peer, "connect_from_data_plane", {context_for(relay_, seat)});
    // The call returns a godot::Error as an integer; anything but OK (0) stops the run and reports
    // the code.
    if (static_cast<int64_t>(started) != 0) {
        fail("connect_from_data_plane of %s returned %lld", seat.player_id.c_str(),
             static_cast<long long>(static_cast<int64_t>(started)));
    }
}

void RoomRig::start() {
    // The library must be in the engine host before make_peer, and the relay must be listening
    // before any peer connects.
    if (!engine_.load(&qop_sdk_library_init)) {
        fail("the SDK library refused the engine host");
    }
    std::string error;
    if (!relay_.start(error)) {
        fail("%s", error.c_str());
    }
}

void RoomRig::open_host_only() {
    start();
    host_ = make_peer();
    start_connect(host_, 0);
    host_drive_ = std::make_unique<EngineDrive>(*host_);
    const std::uint64_t give_up = now_ns() + kJoinLimitNs;
    // Packets the host reads meanwhile are dropped; the frames only keep it polled until it
    // reports CONNECTED.
    while (host_->_get_connection_status() != godot::MultiplayerPeer::CONNECTION_CONNECTED) {
        if (now_ns() > give_up) {
            fail("the host did not connect within 10 s (status %d)",
                 static_cast<int>(host_->_get_connection_status()));
        }
        host_drive_->frame([](const std::uint8_t*, std::size_t) {});
    }
}

void RoomRig::open() {
    start();
    if (layout_.raw_host) {
        // The raw host takes seat index 0 on its own connection; no host peer is made, so
        // host_drive_ stays null in this layout.
        raw_host_.connect(relay_, relay_.seats()[0]);
        client_ = make_peer();
        start_connect(client_, 1);
        client_drive_ = std::make_unique<EngineDrive>(*client_);
        // The client's first frame after its connection completed says
        // hello or sends its keep-alive: it is seated and being polled.
        const std::uint64_t give_up = now_ns() + kJoinLimitNs;
        bool heard = false;
        while (!heard) {
            if (now_ns() > give_up) {
                fail("the raw host heard nothing of the client within 10 s");
            }
            // The client is polled directly, not through its drive, so nothing it receives is read
            // here.
            client_->_poll();
            for (const std::vector<std::uint8_t>& envelope : raw_host_.poll()) {
                // All envelopes of a poll are drained even after one matches; the loop ends once
                // any came from peer 2.
                heard = heard || envelope_sender(envelope) == kClientPeer;
            }
        }
        return;
    }
    host_ = make_peer();
    start_connect(host_, 0);
    client_ = make_peer();
    start_connect(client_, 1);
    host_drive_ = std::make_unique<EngineDrive>(*host_);
    client_drive_ = std::make_unique<EngineDrive>(*client_);

    // Both join; the host announces its session at once, the client holds
    // what it sends until it has heard that. One packet each way proves both.
    const std::uint8_t hello[16] = {};
    bool client_sent = false;
    bool client_heard = false;
    const std::uint64_t give_up = now_ns() + kJoinLimitNs;
    while (!client_heard) {
        if (now_ns() > give_up) {
            fail("the room did not come up within 10 s (host status %d, client status %d)",
                 static_cast<int>(host_->_get_connection_status()),
                 static_cast<int>(client_->_get_connection_status()));
        }
        // Every packet the host reads is answered with one reliable hello to the client, so the
        // client's own hello is what draws the reply.
        host_drive_->frame([&](const std::uint8_t*, std::size_t) {
            host_drive_->send(kClientPeer, true, hello, sizeof(hello));
        });
        // The client sends once, after both peers report CONNECTED; a send that is not OK leaves
        // client_sent false and is tried on the next pass.
        if (!client_sent &&
            client_->_get_connection_status() == godot::MultiplayerPeer::CONNECTION_CONNECTED &&
            host_->_get_connection_status() == godot::MultiplayerPeer::CONNECTION_CONNECTED) {
            client_sent = client_drive_->send(kHostPeer, true, hello, sizeof(hello)) == godot::OK;
        }
        // Any packet the client reads ends the loop.
        client_drive_->frame([&](const std::uint8_t*, std::size_t) { client_heard = true; });
    }
    if (layout_.raw_third) {
        seat_raw_third();
    }
}

void RoomRig::seat_raw_third() {
    raw_third_.connect(relay_, relay_.seats()[2]);
    raw_third_.say_hello();
    // A host that takes hellos answers at once; one that does not announces
    // every few seconds.
    const std::uint64_t give_up = now_ns() + kJoinLimitNs;
    // Both peers are framed while waiting so the host can process slot 3's arrival and the client
    // keeps reading.
    while (!raw_third_.service()) {
        if (now_ns() > give_up) {
            fail("slot 3 heard no announce naming it within 10 s");
        }
        host_drive_->frame([](const std::uint8_t*, std::size_t) {});
        client_drive_->frame([](const std::uint8_t*, std::size_t) {});
    }
    // The client reads the announce that named slot 3 before anything slot 3
    // sends it: the relay wrote it to the client first.
}

}  // namespace qop::bench
