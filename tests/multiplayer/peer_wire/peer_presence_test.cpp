// The books of who is present, host side and client side, step by step: each
// row is one thing heard and what is present afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "multiplayer/peer_presence.hpp"

namespace qop::network {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct Step {
    const char* name;
    std::function<bool(PeerPresence&)> act;  // what it returns is checked
    std::uint64_t present_after;
};

void run(std::int32_t local, const std::vector<Step>& steps) {
    PeerPresence presence;
    std::vector<std::int32_t> others;
    for (std::int32_t peer = 1; peer <= 4; ++peer) {
        others.push_back(peer);
    }
    presence.start(local, others, 100 * kSecond);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_TRUE(step.act(presence));
        EXPECT_EQ(presence.present_mask(), step.present_after);
    }
}

using Hello = PeerPresence::Hello;

TEST(PeerPresence, TheHostHearsClientsComeAndGo) {
    run(1,
        {
            {"a hello brings a client in",
             [](PeerPresence& p) { return p.on_hello(2, 0xA, 100 * kSecond) == Hello::Joined; },
             0x2},
            {"the same hello again changes nothing",
             [](PeerPresence& p) { return p.on_hello(2, 0xA, 101 * kSecond) == Hello::Known; },
             0x2},
            {"a hello without a token counts for nothing",
             [](PeerPresence& p) { return p.on_hello(3, 0, 101 * kSecond) == Hello::Ignored; },
             0x2},
            {"data from a client that never said hello brings it in",
             [](PeerPresence& p) { return p.on_unknown_sender(4, 101 * kSecond); }, 0xA},
            {"its hello later is the same connection",
             [](PeerPresence& p) { return p.on_hello(4, 0xC, 102 * kSecond) == Hello::Known; },
             0xA},
            {"another token in a present slot is a new connection",
             [](PeerPresence& p) { return p.on_hello(2, 0xB, 103 * kSecond) == Hello::Replaced; },
             0xA},
            {"a leave with a stale token is ignored",
             [](PeerPresence& p) { return !p.on_leave(2, 0xA); }, 0xA},
            {"a leave with its token", [](PeerPresence& p) { return p.on_leave(2, 0xB); }, 0x8},
            {"data from a player who left does not bring it back",
             [](PeerPresence& p) { return !p.on_unknown_sender(2, 104 * kSecond); }, 0x8},
            {"silent for less than the limit",
             [](PeerPresence& p) { return p.take_silent(116 * kSecond).empty(); }, 0x8},
            {"a poll after a long pause: nobody was silent meanwhile",
             [](PeerPresence& p) {
                 p.polled(140 * kSecond);
                 return p.take_silent(140 * kSecond).empty();
             },
             0x8},
            {"silent for the limit",
             [](PeerPresence& p) {
                 for (std::int64_t s = 141; s < 155; ++s) {
                     p.polled(s * kSecond);
                 }
                 return p.take_silent(155 * kSecond) == std::vector<std::int32_t>{4};
             },
             0x0},
            {"a hello brings it back",
             [](PeerPresence& p) { return p.on_hello(4, 0xC, 156 * kSecond) == Hello::Joined; },
             0x8},
        });
}

TEST(PeerPresence, AClientFollowsTheHostsAnnounces) {
    run(3, {
               {"an announce without this player: only the host",
                [](PeerPresence& p) {
                    const auto change = p.on_announce(true, 0x3, 100 * kSecond);
                    return change.host_joined && change.unlisted && change.joined.empty();
                },
                0x1},
               {"listed with slot 2",
                [](PeerPresence& p) {
                    const auto change = p.on_announce(true, 0x7, 101 * kSecond);
                    return change.joined == std::vector<std::int32_t>{2} && !change.unlisted;
                },
                0x3},
               {"slot 2 gone, slot 4 in",
                [](PeerPresence& p) {
                    const auto change = p.on_announce(true, 0xD, 102 * kSecond);
                    return change.left == std::vector<std::int32_t>{2} &&
                           change.joined == std::vector<std::int32_t>{4};
                },
                0x9},
               {"a host that names nobody: everyone of the room",
                [](PeerPresence& p) {
                    return p.on_announce(false, 0, 103 * kSecond).joined ==
                           std::vector<std::int32_t>{2};
                },
                0xB},
               {"the host silent for less than the limit",
                [](PeerPresence& p) { return !p.host_silent(117 * kSecond); }, 0xB},
               {"the host silent for the limit",
                [](PeerPresence& p) { return p.host_silent(118 * kSecond); }, 0xB},
           });
}

}  // namespace
}  // namespace qop::network
