/*
 * Tracks, for each slot from 1 to 64 other than the local one, who is in the room, who the host
 * has admitted or a client has seen listed, and what the game has been told. A host admits clients
 * through on_hello and on_unknown_sender, lets them go through on_leave, remove and drop_silent,
 * and raises announce_wanted_ for the caller to answer with announce(); a client learns the room
 * from on_announce and on_introduction. reachable() combines this per role, next_change() compares
 * it with the reported_ mask, and each change it yields must be passed back to told() or it is
 * yielded again. All times are caller-supplied nanoseconds, and polled()/excuse() shift every
 * clock over long gaps between polls.
 */
#include "multiplayer/peer_presence.hpp"

#include <algorithm>

namespace qop::network {

void PeerPresence::start(std::int32_t local, const std::vector<std::int32_t>& others,
                         std::uint64_t token, std::int64_t now_ns) {
    // Clearing first means a restart forgets every slot; local_ is set before the loop, so slot()
    // already refuses the local peer and any id outside 1..64.
    clear();
    local_ = local;
    token_ = token;
    for (const std::int32_t peer : others) {
        if (Slot* other = slot(peer); other != nullptr && peer != local) {
            other->in_room = true;
            other->last_heard_ns = now_ns;
        }
    }
    // Starts the clock unadmitted() measures for a client waiting to be listed.
    waiting_since_ns_ = now_ns;
    last_poll_end_ns_ = now_ns;
}

void PeerPresence::clear() {
    local_ = 0;
    token_ = 0;
    reported_ = 0;
    fenced_ = 0;
    last_poll_end_ns_ = 0;
    waiting_since_ns_ = 0;
    host_heard_ = false;
    names_nobody_ = false;
    listed_ = false;
    host_first_message_id_ = 0;
    announce_wanted_ = false;
    announce_clock_ns_ = 0;
    for (Slot& each : slots_) {
        each = Slot{};
    }
}

PeerPresence::Slot* PeerPresence::slot(std::int32_t peer) {
    // Null for the local peer and any id outside 1..64; every caller relies on that to ignore such
    // peers.
    return peer >= 1 && peer <= 64 && peer != local_ ? &slots_[peer - 1] : nullptr;
}

const PeerPresence::Slot* PeerPresence::slot(std::int32_t peer) const {
    return peer >= 1 && peer <= 64 && peer != local_ ? &slots_[peer - 1] : nullptr;
}

// ---- what the game is told

bool PeerPresence::reachable(std::int32_t peer) const {
    const Slot* each = slot(peer);
    if (each == nullptr || !each->in_room) {
        return false;
    }
    // A host only reports a client once an announce has listed that exact connection.
    if (is_host()) {
        // Packets the game puts for it go after the announce that lists it,
        // numbered from the id that announce carried.
        return each->present && each->announced && each->announced_token == each->token;
    }
    // A client reports nobody before the host's first announce, nor while announces name slots but
    // have not yet listed it.
    if (!host_heard_ || (!names_nobody_ && !listed_)) {
        return false;
    }
    // Once the host has been heard and this client is listed, the host is reachable; when
    // announces name nobody, every peer in the room is.
    if (peer == kHostPeer || names_nobody_) {
        return true;
    }
    // A client without presence never introduces itself.
    return each->present && (each->token == 0 || (each->introduced_itself &&
                                                  each->introduction.sender_token == each->token));
}

// Leaves come first, including a reported slot whose token changed; example: slot 3 reported with
// token A now holding token B yields {false, 3}, and after told() the next call yields {true, 3}.
bool PeerPresence::next_change(Change& change) const {
    for (std::int32_t peer = 1; peer <= 64; ++peer) {
        if (is_reported(peer) &&
            (!reachable(peer) || slots_[peer - 1].reported_token != slots_[peer - 1].token)) {
            change = {false, peer};
            return true;
        }
    }
    // The host first: the engine's connected_to_server comes with it.
    if (!is_host() && !is_reported(kHostPeer) && reachable(kHostPeer)) {
        change = {true, kHostPeer};
        return true;
    }
    for (std::int32_t peer = 1; peer <= 64; ++peer) {
        if (!is_reported(peer) && reachable(peer)) {
            change = {true, peer};
            return true;
        }
    }
    return false;
}

void PeerPresence::told(const Change& change) {
    Slot* each = slot(change.peer);
    if (each == nullptr) {
        return;
    }
    // Any report clears the slot's fence; only a client's join below sets it again.
    const std::uint64_t peer_bit = bit(change.peer);
    fenced_ &= ~peer_bit;
    if (!change.joined) {
        reported_ &= ~peer_bit;
        each->reported_token = 0;
        return;
    }
    reported_ |= peer_bit;
    each->reported_token = each->token;
    if (is_host() || names_nobody_) {
        return;
    }
    // A client joining records the first message id it expects from that peer: the host's from its
    // announce, another client's from its introduction. Host and names-nobody rooms keep no fence.
    if (change.peer == kHostPeer) {
        first_message_ids_[change.peer - 1] = host_first_message_id_;
        fenced_ |= peer_bit;
    } else if (each->token != 0) {
        first_message_ids_[change.peer - 1] = each->introduction.first_message_id;
        fenced_ |= peer_bit;
    }
}

std::vector<std::int32_t> PeerPresence::reported_peers() const {
    std::vector<std::int32_t> peers;
    for (std::int32_t peer = 1; peer <= 64; ++peer) {
        if (is_reported(peer)) {
            peers.push_back(peer);
        }
    }
    return peers;
}

// ---- silence

void PeerPresence::heard(std::int32_t peer, std::int64_t now_ns) {
    if (Slot* from = slot(peer); from != nullptr && from->in_room) {
        from->last_heard_ns = now_ns;
    }
}

void PeerPresence::polled(std::int64_t now_ns) {
    // A zero last_poll_end_ns_ means not started. Example with a 2 s period: polls ending at 10 s
    // and then 15 s excuse the whole 5 s gap.
    if (last_poll_end_ns_ != 0 && now_ns - last_poll_end_ns_ > timing_.announce_period_ns) {
        excuse(now_ns - last_poll_end_ns_);
    }
    last_poll_end_ns_ = now_ns;
}

void PeerPresence::excuse(std::int64_t span_ns) {
    if (span_ns <= 0) {
        return;
    }
    for (Slot& each : slots_) {
        // Every slot's clock moves forward by the gap, as does the wait for admission, so a
        // stalled caller does not make everyone look silent.
        each.last_heard_ns += span_ns;
    }
    waiting_since_ns_ += span_ns;
}

// ---- the room

void PeerPresence::leave_room(std::int32_t peer) {
    if (Slot* gone = slot(peer)) {
        if (gone->present && is_host()) {
            announce_wanted_ = true;
        }
        // The slot is reset but keeps reported_token, so is_reported still holds and next_change
        // reports the leave.
        const std::uint64_t reported_token = gone->reported_token;
        *gone = Slot{};
        gone->reported_token = reported_token;
    }
}

void PeerPresence::enter_room(std::int32_t peer, std::int64_t now_ns) {
    // Only a slot not already in the room gets a fresh clock; one already there keeps its
    // last_heard_ns.
    if (Slot* back = slot(peer); back != nullptr && !back->in_room) {
        back->in_room = true;
        back->last_heard_ns = now_ns;
    }
}

// ---- host

bool PeerPresence::admission_allowed(Slot& each, std::int64_t now_ns) const {
    // The count restarts once an announce period has passed since its first.
    if (each.admissions == 0 || now_ns - each.admissions_since_ns >= timing_.announce_period_ns) {
        each.admissions_since_ns = now_ns;
        each.admissions = 0;
    }
    // Example with 3 admissions per period: a fourth new token in the same slot within one period
    // is ignored.
    return each.admissions < timing_.admissions_per_period;
}

void PeerPresence::take_in(Slot& each, std::uint64_t token, std::int64_t now_ns) {
    each.present = true;
    each.token = token;
    // Cleared so the host's reachable() stays false until the next announce lists this token;
    // `left` is cleared so the slot starts over.
    each.announced = false;
    each.left = false;
    each.last_heard_ns = now_ns;
    if (each.admissions == 0) {
        each.admissions_since_ns = now_ns;
    }
    ++each.admissions;
    announce_wanted_ = true;
}

void PeerPresence::let_go(Slot& each) {
    each.present = false;
    // `left` keeps on_unknown_sender from taking the slot back in without a hello.
    each.left = true;
    announce_wanted_ = true;
}

PeerPresence::Hello PeerPresence::on_hello(std::int32_t peer, std::uint64_t token,
                                           std::uint64_t nonce, std::uint64_t session_nonce,
                                           std::int64_t now_ns) {
    Slot* from = slot(peer);
    if (!is_host() || from == nullptr || !from->in_room || token == 0) {
        return Hello::Ignored;
    }
    from->last_heard_ns = now_ns;
    // A nonce of 0 is a client that does not know the nonce yet and passes on.
    if (nonce != 0 && nonce != session_nonce) {
        // Of another session (this host's earlier process): it learns from
        // the announce that this one is new, and ends.
        announce_wanted_ = true;
        return Hello::Ignored;
    }
    // A removed connection is told so at most once per announce period; hellos in between are
    // ignored.
    if (token == from->removed_token) {
        if (now_ns - from->removal_told_ns < timing_.announce_period_ns) {
            return Hello::Ignored;
        }
        from->removal_told_ns = now_ns;
        return Hello::Removed;
    }
    if (from->present && (from->token == token || from->token == 0)) {
        if (from->token == 0) {
            // A client first heard without a hello says it now: the same
            // connection, which the game knows already.
            from->token = token;
            from->announced_token = token;
            // reported_token follows the new token so next_change does not take it for a new
            // connection.
            from->reported_token = is_reported(peer) ? token : 0;
            announce_wanted_ = true;
        }
        if (nonce == 0) {
            // It missed the announce.
            announce_wanted_ = true;
        }
        return Hello::Known;
    }
    // A different token in the slot is a new connection, rate-limited per slot; take_in overwrites
    // the old token, so next_change reports a leave and then a join.
    if (!admission_allowed(*from, now_ns)) {
        return Hello::Ignored;
    }
    take_in(*from, token, now_ns);
    return Hello::Admitted;
}

bool PeerPresence::on_unknown_sender(std::int32_t peer, std::int64_t now_ns) {
    Slot* from = slot(peer);
    // Only a slot never heard from: not present, not left, no token and never removed.
    if (!is_host() || from == nullptr || !from->in_room || from->present || from->left ||
        from->token != 0 || from->removed_token != 0) {
        return false;
    }
    take_in(*from, 0, now_ns);
    return true;
}

bool PeerPresence::on_leave(std::int32_t peer, std::uint64_t token) {
    Slot* from = slot(peer);
    if (!is_host() || from == nullptr || !from->present ||
        (from->token != 0 && from->token != token)) {
        return false;
    }
    let_go(*from);
    return true;
}

bool PeerPresence::is_admitted(std::int32_t peer) const {
    const Slot* each = slot(peer);
    return is_host() && each != nullptr && each->in_room && each->present;
}

void PeerPresence::remove(std::int32_t peer, std::int64_t now_ns) {
    if (Slot* gone = slot(peer); gone != nullptr && is_host() && gone->present) {
        // Recorded so later hellos with this token are answered Removed instead of re-admitted.
        gone->removed_token = gone->token;
        gone->removal_told_ns = now_ns;
        let_go(*gone);
    }
}

bool PeerPresence::drop_silent(std::int64_t now_ns) {
    bool any = false;
    if (!is_host()) {
        return any;
    }
    for (Slot& each : slots_) {
        // A client that never said hello never says anything on a timer.
        if (each.in_room && each.present && each.token != 0 &&
            now_ns - each.last_heard_ns >= timing_.silence_limit_ns) {
            let_go(each);
            any = true;
        }
    }
    return any;
}

bool PeerPresence::may_announce(std::int64_t now_ns) const {
    const std::int64_t ahead = static_cast<std::int64_t>(std::max(timing_.announce_burst, 1) - 1) *
                               timing_.announce_interval_ns;
    // The clock runs ahead by one interval per announce, allowing a burst. Example, burst 3 and
    // interval 100 ms, all at t: clocks t+100, t+200, t+300; ahead is 200, so a fourth at t fails
    // until now reaches t+100. A burst below 1 counts as 1.
    return announce_clock_ns_ == 0 || announce_clock_ns_ - now_ns <= ahead;
}

AnnouncedRoom PeerPresence::announce(std::uint32_t first_message_id, std::int64_t now_ns) {
    announce_wanted_ = false;
    // max() keeps an idle clock from lending credit for time that passed.
    announce_clock_ns_ = std::max(announce_clock_ns_, now_ns) + timing_.announce_interval_ns;
    for (Slot& each : slots_) {
        if (each.in_room && each.present) {
            each.announced = true;
            each.announced_token = each.token;
        }
    }
    return current_room(first_message_id);
}

AnnouncedRoom PeerPresence::current_room(std::uint32_t first_message_id) const {
    AnnouncedRoom room;
    room.first_message_id = first_message_id;
    // The room always includes the local slot with its own token, guarded by the range check for
    // the token.
    room.mask = bit(local_);
    if (local_ >= 1 && local_ <= 64) {
        room.tokens[local_ - 1] = token_;
    }
    for (std::int32_t peer = 1; peer <= 64; ++peer) {
        const Slot* each = slot(peer);
        if (each != nullptr && each->in_room && each->present) {
            room.mask |= bit(peer);
            room.tokens[peer - 1] = each->token;
        }
    }
    return room;
}

// ---- client

PeerPresence::Announced PeerPresence::on_announce(bool names_slots, const AnnouncedRoom& room,
                                                  std::int64_t now_ns) {
    if (is_host()) {
        return Announced::Listed;
    }
    heard(kHostPeer, now_ns);
    host_heard_ = true;
    // A payload that names no slots switches the client to trusting everyone in the room.
    names_nobody_ = !names_slots;
    if (names_nobody_) {
        return Announced::Listed;
    }
    const bool listed_now =
        (room.mask & bit(local_)) != 0 && local_ >= 1 && room.tokens[local_ - 1] == token_;
    // listed_ is only cleared by clear(), so one announce without this client ends its admission.
    if (!listed_now && listed_) {
        return Announced::Dropped;
    }
    if (listed_now && !listed_) {
        listed_ = true;
        host_first_message_id_ = room.first_message_id;
    }
    // The host is judged by its nonce, which the peer checks: its own entry
    // changes nothing here.
    for (std::int32_t peer = 2; peer <= 64; ++peer) {
        if (Slot* each = slot(peer); each != nullptr && each->in_room) {
            each->present = (room.mask & bit(peer)) != 0;
            // An absent slot's token becomes 0, which introductions_due and listed_token treat as
            // nobody.
            each->token = each->present ? room.tokens[peer - 1] : 0;
        }
    }
    return listed_now ? Announced::Listed : Announced::Unlisted;
}

void PeerPresence::on_introduction(std::int32_t peer, const Introduction& introduction) {
    Slot* from = slot(peer);
    // One meant for an earlier holder of this slot, or from a connection
    // already reported, changes nothing.
    if (is_host() || peer == kHostPeer || from == nullptr || !from->in_room ||
        introduction.receiver_token != token_ || introduction.sender_token == 0 ||
        (is_reported(peer) && from->reported_token == introduction.sender_token)) {
        return;
    }
    from->introduced_itself = true;
    from->introduction = introduction;
}

std::vector<std::int32_t> PeerPresence::introductions_due() const {
    std::vector<std::int32_t> due;
    if (is_host() || !listed_ || names_nobody_) {
        return due;
    }
    for (std::int32_t peer = 2; peer <= 64; ++peer) {
        const Slot* each = slot(peer);
        // Due again whenever the slot's listed token changes from the one last introduced to.
        if (each != nullptr && each->in_room && each->present && each->token != 0 &&
            !(each->introduced_to && each->introduced_to_token == each->token)) {
            due.push_back(peer);
        }
    }
    return due;
}

void PeerPresence::introduced(std::int32_t peer) {
    if (Slot* to = slot(peer)) {
        to->introduced_to = true;
        to->introduced_to_token = to->token;
    }
}

std::uint64_t PeerPresence::listed_token(std::int32_t peer) const {
    const Slot* each = slot(peer);
    // 0 for the local peer, ids outside 1..64 and slots not listed present.
    return each != nullptr && each->present ? each->token : 0;
}

bool PeerPresence::host_silent(std::int64_t now_ns) const {
    const Slot* host = slot(kHostPeer);
    // Only a client watches the host's silence, and only once the host slot is in the room.
    return !is_host() && host != nullptr && host->in_room &&
           now_ns - host->last_heard_ns >= timing_.silence_limit_ns;
}

bool PeerPresence::unadmitted(std::int64_t now_ns) const {
    // Only while announces name slots and none has listed this client yet, measured from start()
    // plus any excused gaps.
    return !is_host() && host_heard_ && !names_nobody_ && !listed_ &&
           now_ns - waiting_since_ns_ >= timing_.silence_limit_ns;
}

}  // namespace qop::network
