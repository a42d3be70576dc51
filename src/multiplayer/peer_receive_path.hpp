#pragma once

// Everything a room peer does with what the relays deliver: unwrap the
// envelope, find the sending player, check the frame, filter unreliable
// ordered packets, reassemble fragmented reliable ones, and hold data that
// arrives before a client has learnt the session nonce. Complete packets go to
// the caller's queue; control frames come back as a request to the caller.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/peer_control_messages.hpp"
#include "multiplayer/peer_held_packets.hpp"
#include "multiplayer/peer_inbound_queue.hpp"
#include "multiplayer/peer_ordered_filter.hpp"
#include "multiplayer/peer_reassembly_store.hpp"
#include "multiplayer/peer_slot_table.hpp"
#include "relay/network_transport.hpp"

namespace qop::network {

// What the connection looks like to the receiver at the moment a frame is
// handled. The references must outlive the call.
struct PeerReceiveView {
    const PeerSlotTable& slots;
    std::int32_t unique_id = 0;
    std::uint64_t session_nonce = 0;
    const std::string& host_player_id;  // the room host's player id
    // Bit s - 1 for every slot s whose data is taken (peer_presence.hpp).
    std::uint64_t present_mask = 0;
    // For the slots of `fenced_mask` (bit s - 1 for slot s), by slot - 1: the
    // first message id their sender put for this connection; anything
    // numbered before it was put for an earlier one. Null: no fences.
    const std::uint32_t* first_message_ids = nullptr;
    std::uint64_t fenced_mask = 0;
};

enum class InboundControl {
    None,
    // The host announced its session nonce (result.nonce); only reported to a
    // client, for a non-zero nonce sent from slot 1. `listed` says whether it
    // named the slots present (announced_room() holds them).
    SessionAnnounce,
    // The host told this player to leave (sender is the host, nonce is ours),
    // or announced the nonce of a notice that came before the nonce was known.
    HostDisconnect,
    // To the host: a client's hello, with its token in `value`.
    Hello,
    // To the host: a client's Disconnect, with its token in `value`.
    Leaving,
    // To a client: another client's introduction (`introduction`).
    Introduction,
    // Data of this session from a player who is not present: nothing of it
    // was taken. The caller may take the sender in and hand the frame over
    // again.
    UnknownSender,
};

struct InboundResult {
    InboundControl control = InboundControl::None;
    std::uint64_t nonce = 0;
    // The sending slot of any frame from a player of the room, keep-alives
    // included; 0 for anything else.
    std::int32_t sender = 0;
    bool listed = false;
    std::uint64_t value = 0;
    Introduction introduction;
};

class PeerReceivePath {
public:
    explicit PeerReceivePath(ReassemblyLimits reassembly_limits = {}, HoldLimits hold_limits = {});

    // One frame as a relay transport delivered it. Complete packets are
    // appended to `inbound`. Malformed, foreign, stale, duplicate or
    // over-limit input is dropped without a word.
    InboundResult on_relay_frame(const std::vector<std::uint8_t>& frame, bool reliable,
                                 const PeerReceiveView& view, std::int64_t now_ns,
                                 InboundPacketQueue& inbound);

    // What one release may hand over: as much as one poll of the TCP relay
    // reads, so that a full hold costs the game several frames' polls rather
    // than one long one.
    struct ReleaseBudget {
        std::size_t max_frames = kTcpPollReceiveFrameBudget;
        std::uint64_t max_bytes = kTcpPollReceiveBudgetBytes;
    };

    // A client that has learnt the nonce (in `view`) judges the data frames it
    // held meanwhile, in arrival order, at most `budget` of them (at least
    // one): those carrying the nonce are delivered, the rest dropped. True
    // when nothing is held any more.
    bool release_held(const PeerReceiveView& view, std::int64_t now_ns, InboundPacketQueue& inbound,
                      ReleaseBudget budget);
    bool release_held(const PeerReceiveView& view, std::int64_t now_ns,
                      InboundPacketQueue& inbound) {
        return release_held(view, now_ns, inbound, ReleaseBudget{});
    }

    // Drops partial messages older than the age limit.
    void expire(std::int64_t now_ns);
    // A player left: forget its ordering state, partial messages and held frames.
    void forget_peer(std::int32_t peer, const std::string& player_id);
    // A connection ended: nothing of it may reach the next one.
    void clear();

    // What the host's last announce named, when it named anyone.
    const AnnouncedRoom& announced_room() const { return announced_room_; }
    const ReassemblyStore& reassembly() const { return reassembly_; }
    std::size_t held_frame_count() const { return held_.size(); }

private:
    // The checks and actions of one PeerDataFrame from `sender` (a player id).
    InboundResult handle_inbound_data(const std::string& sender, const std::uint8_t* bytes,
                                      std::size_t size, bool reliable, const PeerReceiveView& view,
                                      std::int64_t now_ns, InboundPacketQueue& inbound);
    // Game data: `bytes` is the whole frame, whose header is `header`. False
    // when it is this session's but its sender is not present.
    bool handle_data(const std::string& sender, const PeerFrameHeader& header,
                     const std::uint8_t* bytes, std::size_t size, bool reliable,
                     const PeerReceiveView& view, std::int64_t now_ns, InboundPacketQueue& inbound);

    ReassemblyStore reassembly_;
    OrderedSequenceFilter ordered_;
    BoundedHold<HeldInboundFrame> held_;
    // The nonce of the host's last Disconnect notice that came while the
    // nonce was unknown (0: none); honoured if the host announces that nonce.
    std::uint64_t kept_notice_nonce_ = 0;
    AnnouncedRoom announced_room_;
};

}  // namespace qop::network
