// The books of who is present, host side and client side, step by step: each
// row is one thing heard and the signals the game gets for it ("+2": slot 2
// joined, "-2": slot 2 gone), as the peer tells them after each step.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "multiplayer/peer_presence.hpp"

namespace qop::network {
namespace {

// Every time in these tests is in int64 nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// Passed to on_hello as the expected nonce. In the rows, hellos carrying 0 or kNonce are taken and
// one carrying kNonce + 1 is ignored.
constexpr std::uint64_t kNonce = 0x5E55;

struct Step {
    const char* name;
    std::function<bool(PeerPresence&)> act;  // what it returns is checked
    // The string settle must return after the step, e.g. "-2 +2" for a slot that was replaced.
    const char* signals;
};

// What the host announces when it wants to and may, then every signal owed.
std::string settle(PeerPresence& presence, std::int64_t now) {
    // Only a host announces, and only when it wants to and the rate limit allows. A client's
    // settle just drains changes.
    if (presence.is_host() && presence.announce_wanted() && presence.may_announce(now)) {
        presence.announce(7, now);
    }
    std::string told;
    PeerPresence::Change change;
    // Each change is acknowledged with told before the next is asked for, and the signals are
    // joined with single spaces in the order next_change gives them.
    while (presence.next_change(change)) {
        presence.told(change);
        told += (told.empty() ? "" : " ") + std::string(change.joined ? "+" : "-") +
                std::to_string(change.peer);
    }
    return told;
}

// Every step advances the clock one second before settling, so the first step settles at 101 s.
// The acts pass their own times.
void run(std::int32_t local, std::uint64_t token, const std::vector<Step>& steps) {
    PeerPresence presence;
    presence.start(local, {1, 2, 3, 4}, token, 100 * kSecond);
    std::int64_t now = 100 * kSecond;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_TRUE(step.act(presence));
        now += kSecond;
        EXPECT_EQ(settle(presence, now), step.signals);
    }
}

// An announce naming `tokens` by slot (the host's own at slot 1).
AnnouncedRoom room_of(const std::vector<std::pair<std::int32_t, std::uint64_t>>& tokens,
                      std::uint32_t first_message_id = 1) {
    // Slot s sets bit s-1 of the mask and tokens[s-1]; {{1, 9}, {3, kMe}} gives mask 0b101.
    AnnouncedRoom room;
    room.first_message_id = first_message_id;
    for (const auto& [slot, token] : tokens) {
        room.mask |= std::uint64_t{1} << (slot - 1);
        room.tokens[slot - 1] = token;
    }
    return room;
}

using Hello = PeerPresence::Hello;
using Announced = PeerPresence::Announced;

TEST(PeerPresence, TheHostHearsConnectionsComeAndGo) {
    const auto hello = [](std::int32_t peer, std::uint64_t token, std::int64_t second,
                          Hello expected, std::uint64_t nonce = 0) {
        // The lambda captures by value, so each step keeps its own peer, token, time and expected
        // result.
        return [=](PeerPresence& p) {
            return p.on_hello(peer, token, nonce, kNonce, second * kSecond) == expected;
        };
    };
    // The host sits at slot 1 with token 0x1; its room lists slots 1 to 4.
    run(1, 0x1,
        {
            {"a hello brings a client in, once announced", hello(2, 0xA, 100, Hello::Admitted),
             "+2"},
            {"the same hello again changes nothing", hello(2, 0xA, 101, Hello::Known, kNonce), ""},
            {"a hello without a token counts for nothing", hello(3, 0, 101, Hello::Ignored), ""},
            {"a hello of another session is not taken in",
             hello(3, 0xF, 101, Hello::Ignored, kNonce + 1), ""},
            {"data from a client that never said hello brings it in",
             [](PeerPresence& p) { return p.on_unknown_sender(4, 101 * kSecond); }, "+4"},
            {"its hello later is the same connection", hello(4, 0xC, 102, Hello::Known), ""},
            {"another token in a present slot is a new connection: gone, then joined",
             hello(2, 0xB, 103, Hello::Admitted), "-2 +2"},
            {"a third connection of the slot within the period waits",
             hello(2, 0xD, 104, Hello::Ignored), ""},
            {"a leave with a stale token is ignored",
             [](PeerPresence& p) { return !p.on_leave(2, 0xA); }, ""},
            {"a leave with its token", [](PeerPresence& p) { return p.on_leave(2, 0xB); }, "-2"},
            {"data from a player that left does not bring it back",
             [](PeerPresence& p) { return !p.on_unknown_sender(2, 106 * kSecond); }, ""},
            {"the game removes slot 4",
             [](PeerPresence& p) {
                 // remove is checked both ways: through is_admitted here and through the "-4"
                 // signal at settle.
                 p.remove(4, 107 * kSecond);
                 return !p.is_admitted(4);
             },
             "-4"},
            {"the removed connection's hello in flight is not answered again",
             hello(4, 0xC, 108, Hello::Ignored), ""},
            {"its hello an announce period later is", hello(4, 0xC, 112, Hello::Removed), ""},
            {"a new connection of the removed slot is taken in",
             hello(4, 0xE, 113, Hello::Admitted), "+4"},
            {"nobody is silent before the limit",
             [](PeerPresence& p) { return !p.drop_silent(127 * kSecond); }, ""},
            {"time spent in the game's handlers counts against nobody",
             [](PeerPresence& p) {
                 // Slot 4 was last heard at 113 s. At 127 s, 14 s of silence is not enough. At 130
                 // s, 17 s less the 10 s excused is 7 s. At 138 s it is 25 s less 10, or 15 s, and
                 // the client is dropped.
                 p.excuse(10 * kSecond);
                 return !p.drop_silent(130 * kSecond);
             },
             ""},
            {"a client silent for the limit is gone",
             [](PeerPresence& p) { return p.drop_silent(138 * kSecond); }, "-4"},
        });
}

TEST(PeerPresence, TheHostAnnouncesInABurstThenAFewASecond) {
    PeerPresence presence;
    // A host with a single other slot, started at 1 s.
    presence.start(1, {2}, 0x1, kSecond);
    int sent = 0;
    for (std::int64_t ms = 0; ms < 1000; ms += 10) {
        const std::int64_t now = kSecond + ms * 1'000'000;
        // Wanting an announce on every 10 ms tick keeps the wish always set, so the count depends
        // only on may_announce.
        presence.want_announce();
        if (presence.may_announce(now)) {
            presence.announce(1, now);
            ++sent;
        }
    }
    // Eight at once, then one each 250 ms.
    EXPECT_EQ(sent, 8 + 3);
}

TEST(PeerPresence, AClientReachesWhomTheHostListsOnceIntroduced) {
    constexpr std::uint64_t kMe = 0x3;
    const auto announce = [](const AnnouncedRoom& room, Announced expected) {
        return [=](PeerPresence& p) { return p.on_announce(true, room, 0) == expected; };
    };
    const auto introduction = [](std::int32_t peer, std::uint64_t from, std::uint64_t to,
                                 std::uint32_t first) {
        return [=](PeerPresence& p) {
            // The header is the introducer's token, the token it was meant for, and its first
            // message id. A token other than kMe marks it as meant for someone else, as the row
            // below shows.
            p.on_introduction(peer, {from, to, first});
            return true;
        };
    };
    run(3, kMe,
        {
            {"an announce that does not list it: nobody is reached yet",
             announce(room_of({{1, 9}, {2, 0xB}}), Announced::Unlisted), ""},
            {"listed: the host is reached, slot 2 waits for its introduction",
             [&](PeerPresence& p) {
                 // Being listed brings the host in at once ("+1"), but slot 2, with a nonzero
                 // token, waits on its introduction.
                 return p.on_announce(true, room_of({{1, 9}, {2, 0xB}, {3, kMe}}, 40), 0) ==
                            Announced::Listed &&
                        p.introductions_due() == std::vector<std::int32_t>{2};
             },
             "+1"},
            {"the host's data is taken from the id its first listing carried",
             [](PeerPresence& p) {
                 // Bit 0 is the host's slot. Its first message id is the 40 that the listing
                 // carried.
                 return p.fenced_mask() == 0x1 && p.first_message_ids()[0] == 40;
             },
             ""},
            {"slot 2 introduces itself", introduction(2, 0xB, kMe, 77), "+2"},
            {"an introduction meant for an earlier holder of this slot is ignored",
             [&](PeerPresence& p) {
                 // Marking slot 2 as introduced leaves slot 4, newly listed, as the only
                 // introduction due.
                 p.introduced(2);
                 p.on_announce(true, room_of({{1, 9}, {2, 0xB}, {3, kMe}, {4, 0xD}}), 0);
                 p.on_introduction(4, {0xD, 0x33, 5});
                 return p.introductions_due() == std::vector<std::int32_t>{4};
             },
             ""},
            {"one meant for this connection", introduction(4, 0xD, kMe, 5), "+4"},
            {"slot 2's connection changes: gone until its successor introduces itself",
             announce(room_of({{1, 9}, {2, 0xB2}, {3, kMe}, {4, 0xD}}), Announced::Listed), "-2"},
            {"its successor", introduction(2, 0xB2, kMe, 3), "+2"},
            {"a client without presence (token 0) is reached at once",
             [&](PeerPresence& p) {
                 // Leaving drops the present slots 2 and 4. Slot 2, now listed with token 0, comes
                 // back at once without an introduction.
                 p.leave_room(4);
                 return p.on_announce(true, room_of({{1, 9}, {2, 0}, {3, kMe}, {4, 0xD}}), 0) ==
                        Announced::Listed;
             },
             "-2 -4 +2"},
            {"an announce without it: the host has let it go",
             announce(room_of({{1, 9}, {2, 0}}), Announced::Dropped), ""},
        });
}

TEST(PeerPresence, AClientWaitsForTheHostWithinLimits) {
    PeerPresence presence;
    // A client at slot 2, started at 100 s. At 114 s, 14 s with no host is not too long. At 120 s,
    // 20 s less the 5 s excused gives 15 s, and the host counts as silent.
    presence.start(2, {1, 3}, 0x2, 100 * kSecond);
    EXPECT_FALSE(presence.host_silent(114 * kSecond));
    // The game's handlers kept it from listening for five seconds.
    presence.excuse(5 * kSecond);
    EXPECT_FALSE(presence.host_silent(119 * kSecond));
    EXPECT_TRUE(presence.host_silent(120 * kSecond));

    // Heard, but never listed.
    presence.on_announce(true, room_of({{1, 9}}), 110 * kSecond);
    EXPECT_FALSE(presence.unadmitted(119 * kSecond));
    EXPECT_TRUE(presence.unadmitted(120 * kSecond));

    // A host that names nobody: every slot of the room, and no waiting.
    presence.on_announce(false, {}, 111 * kSecond);
    EXPECT_FALSE(presence.unadmitted(200 * kSecond));
    EXPECT_EQ(settle(presence, 111 * kSecond), "+1 +3");
    EXPECT_EQ(presence.fenced_mask(), 0u);
}

}  // namespace
}  // namespace qop::network
