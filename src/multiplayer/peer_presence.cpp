#include "multiplayer/peer_presence.hpp"

namespace qop::network {

void PeerPresence::start(std::int32_t local, const std::vector<std::int32_t>& others,
                         std::int64_t now_ns) {
    clear();
    local_ = local;
    for (const std::int32_t peer : others) {
        if (Slot* other = slot(peer); other != nullptr && peer != local) {
            other->in_room = true;
            other->last_heard_ns = now_ns;
        }
    }
    last_poll_ns_ = now_ns;
}

void PeerPresence::clear() {
    local_ = 0;
    token_ = 0;
    present_ = 0;
    last_poll_ns_ = 0;
    for (Slot& each : slots_) {
        each = Slot{};
    }
}

PeerPresence::Slot* PeerPresence::slot(std::int32_t peer) {
    return peer >= 1 && peer <= 64 ? &slots_[peer - 1] : nullptr;
}

const PeerPresence::Slot* PeerPresence::slot(std::int32_t peer) const {
    return peer >= 1 && peer <= 64 ? &slots_[peer - 1] : nullptr;
}

bool PeerPresence::is_present(std::int32_t peer) const {
    return (present_ & bit(peer)) != 0;
}

std::vector<std::int32_t> PeerPresence::present_peers() const {
    std::vector<std::int32_t> peers;
    for (std::int32_t peer = 1; peer <= 64; ++peer) {
        if (is_present(peer)) {
            peers.push_back(peer);
        }
    }
    return peers;
}

void PeerPresence::enter(std::int32_t peer, std::int64_t now_ns) {
    Slot& entered = *slot(peer);
    entered.left = false;
    entered.last_heard_ns = now_ns;
    present_ |= bit(peer);
}

void PeerPresence::drop(std::int32_t peer) {
    slot(peer)->left = true;
    present_ &= ~bit(peer);
}

void PeerPresence::heard(std::int32_t peer, std::int64_t now_ns) {
    if (Slot* from = slot(peer); from != nullptr && from->in_room) {
        from->last_heard_ns = now_ns;
    }
}

void PeerPresence::polled(std::int64_t now_ns) {
    if (last_poll_ns_ != 0 && now_ns - last_poll_ns_ > timing_.announce_period_ns) {
        for (Slot& each : slots_) {
            if (each.in_room) {
                each.last_heard_ns = now_ns;
            }
        }
    }
    last_poll_ns_ = now_ns;
}

PeerPresence::Hello PeerPresence::on_hello(std::int32_t peer, std::uint64_t token,
                                           std::int64_t now_ns) {
    Slot* from = slot(peer);
    if (!is_host() || from == nullptr || !from->in_room || token == 0) {
        return Hello::Ignored;
    }
    from->last_heard_ns = now_ns;
    const std::uint64_t earlier = from->token;
    from->token = token;
    if (!is_present(peer)) {
        enter(peer, now_ns);
        return Hello::Joined;
    }
    // A client first heard without a hello says it now: the same connection.
    return earlier == 0 || earlier == token ? Hello::Known : Hello::Replaced;
}

bool PeerPresence::on_unknown_sender(std::int32_t peer, std::int64_t now_ns) {
    const Slot* from = slot(peer);
    if (!is_host() || from == nullptr || !from->in_room || is_present(peer) || from->left ||
        from->token != 0) {
        return false;
    }
    enter(peer, now_ns);
    return true;
}

bool PeerPresence::on_leave(std::int32_t peer, std::uint64_t token) {
    const Slot* from = slot(peer);
    if (!is_host() || from == nullptr || !is_present(peer) ||
        (from->token != 0 && from->token != token)) {
        return false;
    }
    drop(peer);
    return true;
}

void PeerPresence::forget(std::int32_t peer) {
    if (Slot* gone = slot(peer)) {
        *gone = Slot{};
        present_ &= ~bit(peer);
    }
}

std::vector<std::int32_t> PeerPresence::take_silent(std::int64_t now_ns) {
    std::vector<std::int32_t> silent;
    if (!is_host()) {
        return silent;
    }
    for (std::int32_t peer = 1; peer <= 64; ++peer) {
        const Slot& each = slots_[peer - 1];
        // A client that never said hello never says anything on a timer.
        if (is_present(peer) && each.token != 0 &&
            now_ns - each.last_heard_ns >= timing_.silence_limit_ns) {
            drop(peer);
            silent.push_back(peer);
        }
    }
    return silent;
}

PeerPresence::RosterChange PeerPresence::on_announce(bool listed, std::uint64_t mask,
                                                     std::int64_t now_ns) {
    RosterChange change;
    if (is_host()) {
        return change;
    }
    if (Slot* host = slot(kHostPeer); host != nullptr && host->in_room) {
        host->last_heard_ns = now_ns;
        if (!is_present(kHostPeer)) {
            enter(kHostPeer, now_ns);
            change.host_joined = true;
        }
    }
    // Until the host lists this peer the others do not know of it (and take
    // nothing from it): only the host is reached meanwhile.
    const bool this_one_listed = !listed || (mask & bit(local_)) != 0;
    for (std::int32_t peer = 2; peer <= 64; ++peer) {
        if (peer == local_ || !slots_[peer - 1].in_room) {
            continue;
        }
        const bool listed_now = this_one_listed && (!listed || (mask & bit(peer)) != 0);
        if (listed_now && !is_present(peer)) {
            enter(peer, now_ns);
            change.joined.push_back(peer);
        } else if (!listed_now && is_present(peer)) {
            drop(peer);
            change.left.push_back(peer);
        }
    }
    change.unlisted = !this_one_listed;
    return change;
}

bool PeerPresence::host_silent(std::int64_t now_ns) const {
    const Slot* host = slot(kHostPeer);
    return !is_host() && host != nullptr && host->in_room &&
           now_ns - host->last_heard_ns >= timing_.silence_limit_ns;
}

}  // namespace qop::network
