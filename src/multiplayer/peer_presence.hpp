#pragma once

// Who of the room a peer can reach. The relays say nothing of who is
// connected, so the players say it themselves, over the relays:
//   - a client says hello to the host (a SessionAnnounce from its own slot,
//     carrying a token drawn for this connection) as its connection
//     completes and every announce period after;
//   - the host takes a client in when it hears its hello (or, from a client
//     that never says hello, any frame) and answers at once with its
//     SessionAnnounce, which carries the nonce and the slots present, to
//     everyone; it announces again whenever that set changes, and every
//     announce period anyway;
//   - a client learns from those announces who else is present; it reaches
//     the host once it has heard it;
//   - a clean close says so (a client's Disconnect to the host, the host's to
//     everyone); a player silent for the silence limit is taken as gone.
// A peer built without any of this ignores each of these frames: a
// SessionAnnounce from a slot other than 1 and a Disconnect from a non-host
// change nothing there, and it never reads an announce's payload. A client
// whose host announces without the slots present (such a host) takes every
// slot of the room as present once it has heard the host, as such peers do.
//
// This class only keeps the books; the peer sends, and tells the game.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qop::network {

struct PresenceTiming {
    // How often every peer speaks while connected: the host's announce and
    // each client's hello.
    std::int64_t announce_period_ns = 5'000'000'000;
    // How long a player may stay silent before it is taken as gone.
    std::int64_t silence_limit_ns = 15'000'000'000;
};

class PeerPresence {
public:
    static constexpr std::int32_t kHostPeer = 1;

    explicit PeerPresence(PresenceTiming timing = {}) : timing_(timing) {}

    // A connection completed: `local` is this peer's slot, `others` every
    // other slot of the room. Nobody is present yet.
    void start(std::int32_t local, const std::vector<std::int32_t>& others, std::int64_t now_ns);
    void clear();

    bool is_host() const { return local_ == kHostPeer; }
    const PresenceTiming& timing() const { return timing_; }
    // Present: told to the game as connected and not (yet) as gone.
    bool is_present(std::int32_t peer) const;
    // Bit peer - 1 for every present peer.
    std::uint64_t present_mask() const { return present_; }
    std::vector<std::int32_t> present_peers() const;
    // The host's announce: every present slot and its own.
    std::uint64_t announced_mask() const { return present_ | bit(local_); }

    // Any frame from `peer` over the relays: it is not silent.
    void heard(std::int32_t peer, std::int64_t now_ns);
    // A peer that did not poll for longer than an announce period heard
    // nothing meanwhile, however long the others talked: their silence
    // counts from now.
    void polled(std::int64_t now_ns);

    // ---- host
    enum class Hello {
        Ignored,
        // Present already; nothing changes.
        Known,
        // Newly present.
        Joined,
        // Its slot holds another connection than before: the earlier one is
        // gone and this one newly present.
        Replaced,
    };
    Hello on_hello(std::int32_t peer, std::uint64_t token, std::int64_t now_ns);
    // A frame other than a hello from a peer that is not present: true when
    // it is newly present (it never said hello and never left, as a client
    // without the hello does).
    bool on_unknown_sender(std::int32_t peer, std::int64_t now_ns);
    // The peer's Disconnect: true when it was present and is gone now.
    bool on_leave(std::int32_t peer, std::uint64_t token);
    // The peer is no longer of the room (it left it, or the game removed
    // it): nothing it sends counts any more.
    void forget(std::int32_t peer);
    // Present peers that said hello and have been silent for the limit; they
    // are taken as gone.
    std::vector<std::int32_t> take_silent(std::int64_t now_ns);

    // ---- client
    struct RosterChange {
        bool host_joined = false;
        std::vector<std::int32_t> joined;
        std::vector<std::int32_t> left;
        // The host does not list this peer: it must say hello.
        bool unlisted = false;
    };
    // The host's announce; `listed` is false for an announce that names
    // nobody (every slot of the room counts as present).
    RosterChange on_announce(bool listed, std::uint64_t mask, std::int64_t now_ns);
    bool host_heard() const { return is_present(kHostPeer); }
    // The host has been silent for the limit.
    bool host_silent(std::int64_t now_ns) const;

    // The token this connection says hello with.
    void set_token(std::uint64_t token) { token_ = token; }
    std::uint64_t token() const { return token_; }

private:
    struct Slot {
        bool in_room = false;
        // The token of its hello; 0 while it has said none.
        std::uint64_t token = 0;
        // It was present and went: only a hello brings it back.
        bool left = false;
        std::int64_t last_heard_ns = 0;
    };
    static std::uint64_t bit(std::int32_t peer) {
        return peer >= 1 && peer <= 64 ? std::uint64_t{1} << (peer - 1) : 0;
    }
    Slot* slot(std::int32_t peer);
    const Slot* slot(std::int32_t peer) const;
    void enter(std::int32_t peer, std::int64_t now_ns);
    void drop(std::int32_t peer);

    PresenceTiming timing_;
    std::int32_t local_ = 0;
    std::uint64_t token_ = 0;
    std::uint64_t present_ = 0;
    std::int64_t last_poll_ns_ = 0;
    Slot slots_[64];
};

}  // namespace qop::network
