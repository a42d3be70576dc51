/*
 * Tests data-plane routing between three players through fake TCP and UDP relays that describe the
 * same room. Each test runs once per relay kind. SetUp starts both relays and connects one TCP and
 * one UDP transport for every seat, checking that both relays agree on the slot and roster size.
 * The Relay parameter then picks which of each client's two transports the test sends and polls
 * through. Frames are envelopes built by envelope_bytes. pump_until polls every client that is not
 * cut off, appending into Client::received until the wanted totals are reached, and results are
 * compared against Client::expected. The two tests cover byte-exact delivery for every route kind,
 * and seat replacement and cut-off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/data_plane_envelope.hpp"
#include "relay/network_transport.hpp"
#include "support/fake_tcp_relay.hpp"
#include "support/fake_udp_relay.hpp"
#include "support/test_waits.hpp"

namespace qop::network {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;

enum class Relay { Tcp, Udp };

// Each entry gives a token, a player id and a slot; slot 1 is the host seat.
const std::vector<test::FakeRelayPlayer> kRoom = {
    {"tok-host", "host-player", 1},
    {"tok-two", "player-two", 2},
    {"tok-three", "player-three", 3},
};

struct RouteCase {
    const char* name;
    std::uint8_t sender;
    DataPlaneRouteKind route;
    // Read only for Direct routes.
    std::uint8_t target_slot;
    // Read only for TargetMask routes; bit n-1 stands for slot n. So 0b110 names slots 2 and 3,
    // 0b011 names 1 and 2, and 0b100 names 3.
    std::uint64_t target_mask;
    // Slots that must get the frame; the sender is never listed, as guest_broadcast from 3 to {1,
    // 2} shows.
    std::vector<std::uint8_t> receivers;
};

// Cases run one after another on the same connections, so each client's received and expected
// lists keep growing across them.
const RouteCase kRoutes[] = {
    {"guest_to_host", 2, DataPlaneRouteKind::Host, 0, 0, {1}},
    {"host_broadcast", 1, DataPlaneRouteKind::Broadcast, 0, 0, {2, 3}},
    {"guest_broadcast", 3, DataPlaneRouteKind::Broadcast, 0, 0, {1, 2}},
    {"direct_three_to_two", 3, DataPlaneRouteKind::Direct, 2, 0, {2}},
    {"direct_host_to_three", 1, DataPlaneRouteKind::Direct, 3, 0, {3}},
    {"mask_two_and_three", 1, DataPlaneRouteKind::TargetMask, 0, 0b110, {2, 3}},
    {"mask_three_only", 2, DataPlaneRouteKind::TargetMask, 0, 0b100, {3}},
    {"mask_host_and_two", 3, DataPlaneRouteKind::TargetMask, 0, 0b011, {1, 2}},
};

// Builds an encoded PeerToPeer envelope whose payload is the marker text, so every case and fence
// gives a distinct frame that can be compared byte for byte.
Bytes envelope_bytes(std::uint8_t sender, DataPlaneRouteKind route, std::uint8_t target_slot,
                     std::uint64_t target_mask, const std::string& marker) {
    DataPlaneEnvelope envelope;
    envelope.message_kind = static_cast<std::uint8_t>(DataPlaneMessageKind::PeerToPeer);
    envelope.route_kind = static_cast<std::uint8_t>(route);
    envelope.sender_slot = sender;
    envelope.target_slot = target_slot;
    envelope.target_mask = target_mask;
    // The metadata differs per sender, which makes frames from different senders differ beyond
    // their sender slot.
    envelope.p2p_metadata = 0xC0FFEE00u + sender;
    envelope.payload.assign(marker.begin(), marker.end());
    Bytes bytes;
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. On failure,
    // whatever bytes holds is returned and the test goes on.
    EXPECT_TRUE(encode_data_plane_envelope(envelope, bytes, error)) << error;
    return bytes;
}

class ThreeClientRouting : public ::testing::TestWithParam<Relay> {
protected:
    void SetUp() override {
        std::string error;
        test::FakeTcpRelayOptions options;
        options.room = kRoom;
        tcp_relay_ = std::make_unique<test::FakeTcpRelay>(options);
        ASSERT_TRUE(tcp_relay_->start(error)) << error;
        // The UDP relay takes its own Player type, so the shared room is copied field by field.
        std::vector<test::FakeUdpRelay::Player> udp_room;
        for (const test::FakeRelayPlayer& player : kRoom) {
            udp_room.push_back({player.token, player.player_id, player.slot});
        }
        udp_relay_ = std::make_unique<test::FakeUdpRelay>(udp_room);
        ASSERT_TRUE(udp_relay_->start(error)) << error;

        for (const test::FakeRelayPlayer& player : kRoom) {
            // operator[] creates the Client entry for this slot, keying clients_ by slot.
            Client& client = clients_[player.slot];
            client.tcp = make_tcp_transport();
            ASSERT_TRUE(client.tcp->connect(tcp_relay_->endpoint(player.token), error)) << error;
            // The TCP relay must settle on envelope version 1 for the routing tests to apply.
            ASSERT_EQ(client.tcp->envelope_version(), 1);
            client.udp = make_udp_transport();
            ASSERT_TRUE(client.udp->connect(udp_endpoint(player.token), error)) << error;
            // Both relays must describe the same room.
            ASSERT_EQ(client.udp->player_slot(), client.tcp->player_slot());
            ASSERT_EQ(client.udp->player_slot(), player.slot);
            // Only the roster sizes are compared across relays, not the entries themselves.
            ASSERT_EQ(client.udp->slot_roster().size(), client.tcp->slot_roster().size());
        }
    }

    // UDP endpoints are built by hand on loopback with the relay's port and version 1, while TCP
    // endpoints come from the fake relay itself.
    TransportEndpoint udp_endpoint(const std::string& token) const {
        TransportEndpoint udp;
        udp.host = "127.0.0.1";
        udp.port = udp_relay_->port();
        udp.token = token;
        udp.envelope_version = 1;
        return udp;
    }

    // A new connection of the parameter's kind for the seat of `token`.
    std::unique_ptr<NetworkTransport> join(const std::string& token) {
        std::string error;
        std::unique_ptr<NetworkTransport> transport =
            GetParam() == Relay::Tcp ? make_tcp_transport() : make_udp_transport();
        const bool joined = GetParam() == Relay::Tcp
                                ? transport->connect(tcp_relay_->endpoint(token), error)
                                : transport->connect(udp_endpoint(token), error);
        // A failed join is recorded, but the transport is still returned so the caller can go on.
        EXPECT_TRUE(joined) << error;
        return transport;
    }

    // Returns the owning pointer itself, so a caller can move the current connection out and put a
    // new one in its seat.
    std::unique_ptr<NetworkTransport>& transport_slot(std::uint8_t slot) {
        Client& client = clients_.at(slot);
        return GetParam() == Relay::Tcp ? client.tcp : client.udp;
    }

    // at() throws for a slot with no client instead of creating an empty one.
    NetworkTransport& transport(std::uint8_t slot) {
        Client& client = clients_.at(slot);
        return GetParam() == Relay::Tcp ? *client.tcp : *client.udp;
    }

    // Polls every client until each slot in `wanted` holds that many frames.
    bool pump_until(const std::map<std::uint8_t, std::size_t>& wanted) {
        // Once any poll fails, healthy stays false for the rest of the wait, because of the
        // trailing && healthy.
        bool healthy = true;
        const bool done = test::wait_until([&] {
            for (auto& [slot, client] : clients_) {
                if (client.cut_off) {
                    continue;
                }
                std::string error;
                // Poll appends to the client's received list, so earlier frames are kept.
                healthy = transport(slot).poll(client.received, error) && healthy;
                EXPECT_TRUE(healthy) << "slot " << int(slot) << ": " << error;
            }
            if (!healthy) {
                // Stops waiting on a failed poll; the function then returns false through healthy.
                return true;
            }
            // Counts are running totals per slot, not new arrivals. So {2, 1} is met by any single
            // frame at slot 2 when it started empty.
            for (const auto& [slot, count] : wanted) {
                if (clients_.at(slot).received.size() < count) {
                    return false;
                }
            }
            return true;
        });
        // False on either a timeout or a failed poll.
        return done && healthy;
    }

    struct Client {
        std::unique_ptr<NetworkTransport> tcp;
        std::unique_ptr<NetworkTransport> udp;
        Frames received;
        Frames expected;
        // pump_until skips such a client, so a connection the relay has closed does not fail the
        // poll loop.
        bool cut_off = false;  // no longer polled
    };

    std::unique_ptr<test::FakeTcpRelay> tcp_relay_;
    std::unique_ptr<test::FakeUdpRelay> udp_relay_;
    // An ordered map, so iteration always visits slots 1, 2, 3.
    std::map<std::uint8_t, Client> clients_;
};

TEST_P(ThreeClientRouting, EveryRouteReachesExactlyItsTargetsByteForByte) {
    for (const RouteCase& c : kRoutes) {
        SCOPED_TRACE(c.name);
        const Bytes sent = envelope_bytes(c.sender, c.route, c.target_slot, c.target_mask, c.name);
        std::string error;
        // The sender's connection is picked by the parameter, so the same route is exercised
        // through either relay.
        ASSERT_EQ(transport(c.sender).send(sent, error), SendResult::Sent) << error;
        std::map<std::uint8_t, std::size_t> wanted;
        for (const std::uint8_t receiver : c.receivers) {
            clients_.at(receiver).expected.push_back(sent);
            // Expected size becomes the running target. After guest_to_host, host_broadcast and
            // guest_broadcast, for example, slot 1 wants 2, slot 2 wants 2 and slot 3 wants 1.
            wanted[receiver] = clients_.at(receiver).expected.size();
        }
        // Reaching the counts does not yet rule out extra frames at non-receivers; the fences
        // below do that.
        ASSERT_TRUE(pump_until(wanted));
    }

    // A last broadcast from every client travels behind anything a relay might have sent
    // astray, so once it is in, each client's frames must be exactly what was routed to it.
    for (auto& [slot, client] : clients_) {
        // Each client broadcasts one fence with its own marker, so each other client expects
        // exactly one fence from it.
        const Bytes fence = envelope_bytes(slot, DataPlaneRouteKind::Broadcast, 0, 0,
                                           "fence-" + std::to_string(slot));
        std::string error;
        ASSERT_EQ(transport(slot).send(fence, error), SendResult::Sent) << error;
        for (auto& [other_slot, other] : clients_) {
            if (other_slot != slot) {
                other.expected.push_back(fence);
            }
        }
    }
    std::map<std::uint8_t, std::size_t> wanted;
    for (const auto& [slot, client] : clients_) {
        wanted[slot] = client.expected.size();
    }
    // Waits until every client holds its routed frames plus two fences.
    ASSERT_TRUE(pump_until(wanted));

    for (const auto& [slot, client] : clients_) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        // Fences from different senders may interleave; everything before them is ordered.
        const std::size_t fences = clients_.size() - 1;
        // Equal totals mean no client got a stray frame in addition to what it was routed.
        ASSERT_EQ(client.received.size(), client.expected.size());
        // Frames before the fences must match in exact order.
        const std::size_t routed = client.expected.size() - fences;
        EXPECT_EQ(Frames(client.received.begin(), client.received.begin() + routed),
                  Frames(client.expected.begin(), client.expected.begin() + routed));
        Frames received_fences(client.received.begin() + routed, client.received.end());
        Frames expected_fences(client.expected.begin() + routed, client.expected.end());
        // Sorting both fence lists reduces the check to equal contents, since the fences' relative
        // order is not fixed.
        std::sort(received_fences.begin(), received_fences.end());
        std::sort(expected_fences.begin(), expected_fences.end());
        EXPECT_EQ(received_fences, expected_fences);
        for (const Bytes& frame : client.received) {
            DataPlaneEnvelope envelope;
            std::string error;
            // Every delivered frame must still decode as a data-plane envelope.
            EXPECT_TRUE(decode_data_plane_envelope(frame, envelope, error)) << error;
        }
    }
}

// Linear search for an exact byte match.
bool contains(const Frames& frames, const Bytes& frame) {
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// Polls `transport` until the relay's closing of it shows.
bool closed_by_relay(NetworkTransport& transport) {
    // Returns true once a poll reports failure, or false if test::wait_until gives up first.
    // Polled frames are discarded.
    return test::wait_until([&] {
        Frames frames;
        std::string error;
        return !transport.poll(frames, error);
    });
}

TEST_P(ThreeClientRouting, ASeatHasOneConnectionAndADroppedSeatIsCutOff) {
    // Slot 2 joins again: the new connection takes the seat; the relay
    // closes the older TCP connection and sends it nothing more.
    std::unique_ptr<NetworkTransport> older = std::move(transport_slot(2));
    // The same token joins again, and the new connection takes over slot 2's seat.
    transport_slot(2) = join("tok-two");
    // Only the TCP run checks that the relay closed the older connection.
    if (GetParam() == Relay::Tcp) {
        EXPECT_TRUE(closed_by_relay(*older));
    }
    const Bytes to_two = envelope_bytes(1, DataPlaneRouteKind::Direct, 2, 0, "to-two");
    std::string error;
    ASSERT_EQ(transport(1).send(to_two, error), SendResult::Sent) << error;
    // Slot 2's received list only has frames polled through the new connection.
    ASSERT_TRUE(pump_until({{2, 1}}));
    EXPECT_EQ(clients_.at(2).received, Frames{to_two});
    Frames at_older;
    // The older connection is polled once directly; its result is ignored because it may already
    // be closed.
    older->poll(at_older, error);
    EXPECT_TRUE(at_older.empty());

    // Slot 2 is dropped: what it sent and the relay had not read yet, what it
    // sends later and what is sent to it go nowhere.
    const Bytes from_two = envelope_bytes(2, DataPlaneRouteKind::Broadcast, 0, 0, "from-two");
    if (GetParam() == Relay::Tcp) {
        // Reading is paused before the send, so from_two sits unread at the relay when the seat is
        // dropped.
        tcp_relay_->pause_reading(2);
        ASSERT_EQ(transport(2).send(from_two, error), SendResult::Sent) << error;
        tcp_relay_->drop(2);
        EXPECT_TRUE(closed_by_relay(transport(2)));
    } else {
        // On UDP the relay forgets the player before the send, so from_two arrives from an unknown
        // player.
        udp_relay_->forget("player-two");
        ASSERT_EQ(transport(2).send(from_two, error), SendResult::Sent) << error;
    }
    // Marks slot 2 cut off so pump_until no longer polls its dropped connection.
    clients_.at(2).cut_off = true;
    ASSERT_EQ(transport(1).send(envelope_bytes(1, DataPlaneRouteKind::Direct, 2, 0, "lost"), error),
              SendResult::Sent);
    // Fences between slots 1 and 3 are sent after the lost frames; once they arrive, anything the
    // relay would have forwarded from or to slot 2 should have shown up.
    const Bytes fence_to_one = envelope_bytes(3, DataPlaneRouteKind::Direct, 1, 0, "fence");
    const Bytes fence_to_three = envelope_bytes(1, DataPlaneRouteKind::Direct, 3, 0, "fence");
    ASSERT_EQ(transport(3).send(fence_to_one, error), SendResult::Sent) << error;
    ASSERT_EQ(transport(1).send(fence_to_three, error), SendResult::Sent) << error;
    // Targets of 1 are totals: slots 1 and 3 have received nothing else in this test.
    ASSERT_TRUE(pump_until({{1, 1}, {3, 1}}));
    // Exact equality shows that slot 2's broadcast never reached slot 1 or slot 3.
    EXPECT_EQ(clients_.at(1).received, Frames{fence_to_one});
    EXPECT_EQ(clients_.at(3).received, Frames{fence_to_three});
    if (GetParam() == Relay::Tcp) {
        // The relay's record for slot 2 holds only the frame sent before the drop, so "lost" was
        // never routed.
        EXPECT_EQ(tcp_relay_->frames_routed_to(2), Frames{to_two});
        EXPECT_FALSE(contains(tcp_relay_->frames_from(2), from_two));
    } else {
        // On UDP, exactly one forward, to_two, went to player-two, and none came from it.
        std::size_t to_player_two = 0;
        for (const test::FakeUdpRelay::Forwarded& forwarded : udp_relay_->forwarded()) {
            to_player_two += forwarded.to_player == "player-two";
            EXPECT_NE(forwarded.from_player, "player-two");
        }
        EXPECT_EQ(to_player_two, 1u);
    }
}

// Gives each instance a readable Tcp or Udp suffix.
INSTANTIATE_TEST_SUITE_P(BothRelays, ThreeClientRouting, ::testing::Values(Relay::Tcp, Relay::Udp),
                         [](const ::testing::TestParamInfo<Relay>& info) {
                             return info.param == Relay::Tcp ? std::string("Tcp")
                                                             : std::string("Udp");
                         });

}  // namespace
}  // namespace qop::network
