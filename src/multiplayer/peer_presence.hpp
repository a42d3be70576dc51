#pragma once

// Who of the room a peer can reach, and what its game has been told of it.
// The relays say nothing of who is connected, so the players say it
// themselves, over the relays:
//   - a client says hello to the host (a SessionAnnounce from its own slot,
//     carrying a token drawn for this connection) as its connection
//     completes and every announce period after;
//   - the host takes a client in when it hears its hello (or, from a client
//     that never says hello, its first data frame of this session) and
//     announces to everyone the slots present with the token of each
//     connection and the id from which it numbers what it puts from then on;
//     it announces whenever that changes and every announce period anyway,
//     but never more than a burst and then a few a second;
//   - a client reaches the host once an announce lists it; it reaches another
//     client once an announce lists them both and that client has introduced
//     itself (a SessionAnnounce from client to client: its token, the token
//     it knows this one by, and the id from which it numbers what it puts for
//     it);
//   - a clean close says so (a client's Disconnect to the host, the host's to
//     everyone); a player silent for the silence limit is taken as gone.
// A connection's life is one presence: a slot whose connection changes is
// reported gone, then its new connection joined, and what either side put
// before it knew the other's current connection is not taken.
//
// A peer built without any of this ignores each of these frames: a
// SessionAnnounce from a slot other than 1 and a Disconnect from a non-host
// change nothing there, and it never reads an announce's payload. A client
// whose host announces without the slots present (such a host) takes every
// slot of the room as present once it has heard the host, as such peers do;
// a client the host lists with token 0 (one that never said hello) is
// reached without an introduction.
//
// This class only keeps the books; the peer sends, and tells the game what
// next_change() says, one signal at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "multiplayer/peer_control_messages.hpp"

namespace qop::network {

struct PresenceTiming {
    // How often every peer speaks while connected: the host's announce and
    // each client's hello.
    std::int64_t announce_period_ns = 5'000'000'000;
    // How long a player may stay silent before it is taken as gone; also how
    // long a client may wait for the host to list it.
    std::int64_t silence_limit_ns = 15'000'000'000;
    // The host announces at most this many times at once, then once per
    // interval, whatever its clients send.
    std::int32_t announce_burst = 8;
    std::int64_t announce_interval_ns = 250'000'000;
    // How many connections of one slot the host takes in per announce
    // period: a flood of new tokens is not a flood of signals.
    std::int32_t admissions_per_period = 2;
};

class PeerPresence {
public:
    static constexpr std::int32_t kHostPeer = 1;

    explicit PeerPresence(PresenceTiming timing = {}) : timing_(timing) {}

    // A connection completed: `local` is this peer's slot, `others` every
    // other slot of the room, `token` this connection's. Nobody is present.
    void start(std::int32_t local, const std::vector<std::int32_t>& others, std::uint64_t token,
               std::int64_t now_ns);
    void clear();

    bool is_host() const { return local_ == kHostPeer; }
    std::uint64_t token() const { return token_; }
    const PresenceTiming& timing() const { return timing_; }

    // ---- what the game is told
    struct Change {
        bool joined = false;
        std::int32_t peer = 0;
    };
    // The next signal that brings what the game was told in line with who can
    // be reached: departures first (a connection replaced in its slot leaves
    // before its successor joins), then arrivals, the host's first. False
    // when the game is up to date.
    bool next_change(Change& change) const;
    // The game is being told `change`.
    void told(const Change& change);
    // Told to the game as connected and not as gone since: the players whose
    // packets are taken and who may be sent to.
    bool is_reported(std::int32_t peer) const { return (reported_ & bit(peer)) != 0; }
    std::uint64_t reported_mask() const { return reported_; }
    std::vector<std::int32_t> reported_peers() const;
    // For the reported players of fenced_mask() (bit s - 1 for slot s), by
    // slot - 1: the first message id they put for this connection.
    const std::uint32_t* first_message_ids() const { return first_message_ids_; }
    std::uint64_t fenced_mask() const { return fenced_; }

    // ---- silence
    // Any frame from `peer` over the relays: it is not silent.
    void heard(std::int32_t peer, std::int64_t now_ns);
    // A peer that did not poll for longer than an announce period heard
    // nothing meanwhile, however long the others talked: their silence
    // counts from now. `polled` at the start of each poll, `poll_ended` at
    // its end.
    void polled(std::int64_t now_ns);
    void poll_ended(std::int64_t now_ns) { last_poll_end_ns_ = now_ns; }
    // This peer spent `span_ns` in the game's own handlers: nothing was heard
    // meanwhile, and it counts against nobody.
    void excuse(std::int64_t span_ns);

    // ---- the room
    // `peer` is no longer of the room (the room says it left, or a client's
    // game removed it): nothing it sends counts any more.
    void leave_room(std::int32_t peer);
    // The room says `peer` is back.
    void enter_room(std::int32_t peer, std::int64_t now_ns);

    // ---- host
    enum class Hello {
        Ignored,
        // Present already (its nonce may still be unknown to it).
        Known,
        // Taken in: a new connection, perhaps in place of another in its slot.
        Admitted,
        // The connection the game removed: it must hear so again.
        Removed,
    };
    // `nonce` is the hello's and `session_nonce` this session's.
    Hello on_hello(std::int32_t peer, std::uint64_t token, std::uint64_t nonce,
                   std::uint64_t session_nonce, std::int64_t now_ns);
    // A data frame of this session from a peer that is not present: true when
    // it is newly present (it never said hello and never left, as a client
    // without the hello does).
    bool on_unknown_sender(std::int32_t peer, std::int64_t now_ns);
    // The peer's Disconnect: true when it was present and is gone now.
    bool on_leave(std::int32_t peer, std::uint64_t token);
    // Present (taken in, whether or not announced yet).
    bool is_admitted(std::int32_t peer) const;
    // The game removes `peer` (and sends it a removal notice): it is gone,
    // and a hello of that connection is answered with another notice, at
    // most once an announce period.
    void remove(std::int32_t peer, std::int64_t now_ns);
    // Present peers that said hello and have been silent for the limit are
    // gone. True when any was.
    bool drop_silent(std::int64_t now_ns);
    // Announces: something changed or somebody needs one.
    void want_announce() { announce_wanted_ = true; }
    bool announce_wanted() const { return announce_wanted_; }
    // The rate allows one now.
    bool may_announce(std::int64_t now_ns) const;
    // The announce to send now: everyone taken in counts as announced, and
    // the rate's budget is spent.
    AnnouncedRoom announce(std::uint32_t first_message_id, std::int64_t now_ns);
    // The same content, changing nothing (for a removal notice).
    AnnouncedRoom current_room(std::uint32_t first_message_id) const;

    // ---- client
    enum class Announced {
        Listed,
        // Not listed (yet): it must say hello.
        Unlisted,
        // Listed before and not any more: the host has let it go.
        Dropped,
    };
    // The host's announce; `names_slots` is false for an announce that names
    // nobody (every slot of the room counts as present).
    Announced on_announce(bool names_slots, const AnnouncedRoom& room, std::int64_t now_ns);
    void on_introduction(std::int32_t peer, const Introduction& introduction);
    // Players this connection must introduce itself to (listed beside it,
    // not introduced to their current connection yet), and then has.
    std::vector<std::int32_t> introductions_due() const;
    void introduced(std::int32_t peer);
    // The token the host lists `peer` with.
    std::uint64_t listed_token(std::int32_t peer) const;
    // The host has been silent for the limit.
    bool host_silent(std::int64_t now_ns) const;
    // The host has been heard for the limit and has not listed this peer.
    bool unadmitted(std::int64_t now_ns) const;

private:
    struct Slot {
        bool in_room = false;
        std::int64_t last_heard_ns = 0;
        // Host: taken in, with the token of its hello (0: it never said one).
        // Client: listed in the host's last announce, with that token.
        bool present = false;
        std::uint64_t token = 0;
        // Host: the token the last announce carried for it.
        bool announced = false;
        std::uint64_t announced_token = 0;
        // Host: it was present and went: only a hello brings it back.
        bool left = false;
        // Host: the connection the game removed, and when it was last told.
        std::uint64_t removed_token = 0;
        std::int64_t removal_told_ns = 0;
        // Host: its admissions in the current announce period.
        std::int64_t admissions_since_ns = 0;
        std::int32_t admissions = 0;
        // Client: what it said when it introduced itself.
        bool introduced_itself = false;
        Introduction introduction;
        // Client: the connection of it this peer introduced itself to.
        bool introduced_to = false;
        std::uint64_t introduced_to_token = 0;
        // What the game was told: the connection reported.
        std::uint64_t reported_token = 0;
    };
    static std::uint64_t bit(std::int32_t peer) {
        return peer >= 1 && peer <= 64 ? std::uint64_t{1} << (peer - 1) : 0;
    }
    Slot* slot(std::int32_t peer);
    const Slot* slot(std::int32_t peer) const;
    bool reachable(std::int32_t peer) const;
    bool admission_allowed(Slot& each, std::int64_t now_ns) const;
    void take_in(Slot& each, std::uint64_t token, std::int64_t now_ns);
    void let_go(Slot& each);

    PresenceTiming timing_;
    std::int32_t local_ = 0;
    std::uint64_t token_ = 0;
    std::uint64_t reported_ = 0;
    std::uint64_t fenced_ = 0;
    std::uint32_t first_message_ids_[64] = {};
    std::int64_t last_poll_end_ns_ = 0;
    // Client: since when it has waited for the host to list it.
    std::int64_t waiting_since_ns_ = 0;
    bool host_heard_ = false;
    // Client: the host's announces name nobody.
    bool names_nobody_ = false;
    // Client: an announce has listed this connection, and the id from which
    // the host numbers what it puts for it.
    bool listed_ = false;
    std::uint32_t host_first_message_id_ = 0;
    // Host: an announce is wanted, and when the rate allows the next one
    // (the burst is the time it may run ahead of `now`).
    bool announce_wanted_ = false;
    std::int64_t announce_clock_ns_ = 0;
    Slot slots_[64];
};

}  // namespace qop::network
