// One player of a room sends the game's packets through its send path into
// transports that record what they queue; the relay routes each frame as its
// envelope says, and another player's receive path takes them in an order
// the input picks, duplicates included. Every packet the send path took
// (Sent) leaves whole and in order: its frames, under the relays' limits,
// carry its bytes, sequence and message id; every frame names the players the
// packet was for; an unreliable packet one datagram cannot carry goes over the
// reliable relay as a reliable one. The receiver hands the game exactly what those frames make
// in that arrival order: a reliable or unreliable packet each time its frames
// are all in, an unreliable-ordered one unless a newer one on its channel came
// first, each with the sender, channel, mode and bytes the game gave.
//
// Input: [roles] [TCP frame limit, 2 bytes] [UDP payload limit, 2 bytes]
//        [queue frames] [queue bytes] [datagram margin] [held packets], then steps:
//   0 packet   [target] [mode] [channel] [size class] [size, 2 bytes] [seed]
//   1 the relays take what is queued
//   2 control frames start or stop waiting for room on the reliable relay
//   3 the packets are all sent: the rest of the input is the arrival,
//     [order] [seed] [when the receiver learns the nonce] [picks...]
// roles bits 0-1: the sender's slot (of 1, 2, 3, 5); bits 2-3 the receiver's
// (the next one when both are the same); bit 5: a client receiver knows the
// nonce from the start. Everyone is present to everyone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "multiplayer/peer_receive_path.hpp"
#include "multiplayer/peer_send_path.hpp"
#include "relay/data_plane_envelope.hpp"

namespace {

using namespace qop::network;
using qop::fuzz::each_twice;
using qop::fuzz::Input;
using qop::fuzz::mix;
using qop::fuzz::require;
using qop::fuzz::shuffle;

constexpr std::uint64_t kSessionNonce = 0x0102030405060708ULL;
constexpr std::int64_t kNowNs = 1'000'000'000'000;
// The smallest TCP frame limit that leaves a reliable chunk a byte.
constexpr std::uint32_t kSmallestUsableFrameLimit = 2094;
// Few enough packets and bytes that nothing the receiver keeps, duplicates
// included, reaches a limit of its tables.
constexpr std::size_t kMaxPackets = 100;
constexpr std::uint64_t kMaxBytesPerInput = 8u * 1024 * 1024;

const std::int32_t kSlots[4] = {1, 2, 3, 5};
const std::vector<SlotRosterEntry> kRoster = {{"host", 1}, {"me", 2}, {"c", 3}, {"e", 5}};

struct Recorded {
    std::vector<std::uint8_t> payload;
    bool reliable = false;
};

// A connected relay transport whose send queue has the limits the input
// chose. Every payload it takes is recorded, both transports' in one log in
// the order they were sent.
class RecordingTransport final : public NetworkTransport {
public:
    RecordingTransport(bool reliable, std::size_t max_frames, std::uint64_t max_bytes,
                       std::uint64_t largest_payload, std::vector<Recorded>& log)
        : reliable_(reliable),
          max_frames_(max_frames),
          max_bytes_(max_bytes),
          largest_payload_(largest_payload),
          log_(log) {}

    bool connect(const TransportEndpoint&, std::string&) override { return true; }
    bool poll(std::vector<std::vector<std::uint8_t>>&, std::string&) override { return true; }
    SendResult send(const std::vector<std::uint8_t>& payload, std::string& error) override {
        if (payload.empty() || payload.size() > largest_payload_) {
            error = "payload over the limit";
            return SendResult::OverLimit;
        }
        if (!send_queue_can_take(1, payload.size())) {
            error = "send queue full";
            return SendResult::QueueFull;
        }
        log_.push_back(Recorded{payload, reliable_});
        ++queued_frames_;
        queued_bytes_ += payload.size();
        return SendResult::Sent;
    }
    void close() override {}
    void cancel() override {}
    bool send_queue_can_take(std::size_t frames, std::uint64_t payload_bytes) const override {
        return frames <= max_frames_ - queued_frames_ &&
               payload_bytes <= max_bytes_ - queued_bytes_;
    }
    bool send_queue_could_ever_take(std::size_t frames,
                                    std::uint64_t payload_bytes) const override {
        return frames <= max_frames_ && payload_bytes <= max_bytes_;
    }
    std::uint64_t largest_payload_bytes() const override { return largest_payload_; }
    TransportState state() const override { return TransportState::Connected; }
    std::uint8_t envelope_version() const override { return 1; }
    std::uint8_t player_slot() const override { return 0; }
    std::uint8_t host_slot() const override { return kRoomHostSlot; }
    const std::vector<SlotRosterEntry>& slot_roster() const override { return kRoster; }

    // The relay takes everything queued.
    void drain() {
        queued_frames_ = 0;
        queued_bytes_ = 0;
    }

private:
    bool reliable_;
    std::size_t max_frames_;
    std::uint64_t max_bytes_;
    std::uint64_t largest_payload_;
    std::vector<Recorded>& log_;
    std::size_t queued_frames_ = 0;
    std::uint64_t queued_bytes_ = 0;
};

// One player of the room as its own paths see it.
struct Player {
    PeerSlotTable slots;
    std::int32_t unique_id = 0;
    std::string player_id;
    std::uint64_t nonce = 0;
    std::string host_id = "host";
    std::uint64_t present_mask = 0;  // every other player of the room
};

void join(Player& player, std::int32_t slot, bool knows_nonce) {
    for (const SlotRosterEntry& entry : kRoster) {
        if (entry.slot == slot) {
            player.player_id = entry.player_id;
        }
    }
    require(player.slots.build(static_cast<std::uint8_t>(slot), kRoomHostSlot, kRoster,
                               player.player_id, player.unique_id));
    player.nonce = slot == kRoomHostSlot || knows_nonce ? kSessionNonce : 0;
    for (const SlotRosterEntry& entry : kRoster) {
        if (entry.slot != slot) {
            player.present_mask |= std::uint64_t{1} << (entry.slot - 1);
        }
    }
}

struct Limits {
    std::uint32_t tcp_frame_max_bytes = 0;
    std::uint32_t udp_payload_max_bytes = 0;
};

PeerSendView send_view(const Player& sender, const Limits& limits, bool control_waiting,
                       NetworkTransport& reliable, NetworkTransport& unreliable) {
    return PeerSendView{sender.slots,
                        sender.unique_id,
                        sender.nonce,
                        sender.present_mask,
                        control_waiting,
                        limits.tcp_frame_max_bytes,
                        limits.udp_payload_max_bytes,
                        reliable,
                        unreliable};
}

PeerReceiveView receive_view(const Player& receiver) {
    return PeerReceiveView{receiver.slots, receiver.unique_id, receiver.nonce, receiver.host_id,
                           receiver.present_mask};
}

// A packet the game handed over and the send path took.
struct Packet {
    OutboundPacketSpec request;
    std::vector<std::uint8_t> bytes;
    bool for_receiver = false;
    // The mode its frames carry: its own, or reliable when it went over the
    // reliable relay for its size.
    std::int32_t sent_mode = kTransferModeReliable;
};

// One recorded frame, read back.
struct SentFrame {
    std::size_t packet = 0;
    PeerFrameHeader header;
    bool for_receiver = false;
};

// In 32-bit serial order, as sequences wrap.
bool is_newer(std::uint32_t sequence, std::uint32_t newest) {
    const std::uint32_t distance = sequence - newest;
    return distance != 0 && distance < 0x80000000u;
}

bool target_includes(std::int32_t target, std::int32_t receiver) {
    if (target == 0) {
        return true;
    }
    return target > 0 ? target == receiver : -static_cast<std::int64_t>(target) != receiver;
}

// Whom the relay hands an envelope from `sender` to, as its route says.
bool route_includes(const DataPlaneEnvelope& envelope, std::int32_t sender, std::int32_t receiver) {
    if (receiver == sender) {
        return false;
    }
    switch (static_cast<DataPlaneRouteKind>(envelope.route_kind)) {
        case DataPlaneRouteKind::Host:
            return receiver == kRoomHostSlot;
        case DataPlaneRouteKind::Broadcast:
            return true;
        case DataPlaneRouteKind::Direct:
            return envelope.target_slot == receiver;
        case DataPlaneRouteKind::TargetMask:
            return ((envelope.target_mask >> (receiver - 1)) & 1u) != 0;
    }
    return false;
}

class Harness {
public:
    explicit Harness(Input& input) : input_(input) {}

    void run() {
        set_up();
        bool sending = true;
        while (sending && !input_.empty()) {
            switch (input_.byte() % 4) {
                case 0:
                    put_packet();
                    break;
                case 1:
                    drain();
                    break;
                case 2:
                    control_waiting_ = !control_waiting_;
                    break;
                default:
                    sending = false;
                    break;
            }
        }
        finish_sending();
        read_back();
        deliver();
    }

private:
    void set_up() {
        const std::uint8_t roles = input_.byte();
        const std::size_t sender_index = roles & 0x03;
        std::size_t receiver_index = (roles >> 2) & 0x03;
        if (receiver_index == sender_index) {
            receiver_index = (receiver_index + 1) % 4;
        }
        // A sender sends only once it knows the nonce.
        join(sender_, kSlots[sender_index], true);
        join(receiver_, kSlots[receiver_index], (roles & 0x20) != 0);
        limits_.tcp_frame_max_bytes = kSmallestUsableFrameLimit + input_.u16();
        limits_.udp_payload_max_bytes = 64 + input_.u16();
        const std::uint8_t queue_frames = input_.byte();
        const std::uint8_t queue_bytes = input_.byte();
        const std::uint8_t margin = input_.byte();
        const std::size_t max_frames = queue_frames == 255 ? SIZE_MAX : 1u + queue_frames * 16u;
        const std::uint64_t max_bytes =
            queue_bytes == 255 ? UINT64_MAX : 4096u * (1u + queue_bytes);
        reliable_ = std::make_unique<RecordingTransport>(true, max_frames, max_bytes,
                                                         limits_.tcp_frame_max_bytes, recorded_);
        // The datagram relay's own limit may be below the one announced. Its
        // queue counts datagrams only, as the UDP transport's does: any one
        // datagram fits when the queue is empty.
        unreliable_ = std::make_unique<RecordingTransport>(
            false, max_frames, UINT64_MAX,
            limits_.udp_payload_max_bytes - std::min<std::uint32_t>(margin, 63), recorded_);
        send_path_ = std::make_unique<PeerSendPath>();
    }

    PeerSendView view() {
        return send_view(sender_, limits_, control_waiting_, *reliable_, *unreliable_);
    }

    std::int32_t other_slot() const {
        for (const std::int32_t slot : kSlots) {
            if (slot != sender_.unique_id && slot != receiver_.unique_id) {
                return slot;
            }
        }
        return 0;
    }

    void put_packet() {
        const std::uint8_t target_choice = input_.byte();
        const std::int32_t mode = input_.byte() % 3;
        const std::uint8_t channel = input_.byte();
        const std::uint8_t size_class = input_.byte();
        const std::uint32_t size_bits = input_.u16();
        const std::uint8_t seed = input_.byte();

        Packet packet;
        const std::int32_t receiver = receiver_.unique_id;
        const std::int32_t targets[8] = {
            0, receiver, other_slot(), -receiver, -other_slot(), kRoomHostSlot, 4, -65};
        packet.request.target_peer = targets[target_choice % 8];
        packet.request.transfer_mode = mode;
        packet.request.channel = channel == 255 ? 0xFFFF : channel;
        std::uint64_t size = 0;
        switch (size_class % 4) {
            case 0:
                size = 1 + size_bits % 256;
                break;
            case 1:
                size = 1 + size_bits;
                break;
            case 2:
                size = 1 + size_bits * 16u;
                break;
            default:
                size = 1 + size_bits * 128u;
                break;
        }
        if (packets_.size() == kMaxPackets || size > kMaxBytesPerInput - packet_bytes_) {
            return;
        }
        packet.bytes.resize(size);
        std::uint64_t state = mix(seed ^ (packets_.size() << 8));
        for (std::size_t i = 0; i < size; i += 8) {
            state = mix(state);
            std::memcpy(packet.bytes.data() + i, &state, std::min<std::size_t>(8, size - i));
        }
        std::string error;
        const SendOutcome outcome =
            send_path_->put_packet(view(), packet.request, packet.bytes.data(), size, error);
        require(outcome != SendOutcome::Failed);
        if (outcome == SendOutcome::Sent) {
            packet.for_receiver = target_includes(packet.request.target_peer, receiver);
            packet_bytes_ += size;
            packets_.push_back(std::move(packet));
        }
    }

    void drain() {
        reliable_->drain();
        unreliable_->drain();
    }

    void finish_sending() { drain(); }

    // Each recorded frame belongs to the next packet taken, in order, whole.
    void read_back() {
        constexpr std::size_t kNone = SIZE_MAX;
        std::size_t packet = kNone;
        std::size_t offset = 0;
        std::uint32_t message_id = 0;
        std::map<std::uint16_t, std::uint32_t> sequences;
        for (const Recorded& frame : recorded_) {
            DataPlaneEnvelope envelope;
            EnvelopePayloadView payload;
            std::string error;
            require(decode_data_plane_envelope_view(frame.payload.data(), frame.payload.size(),
                                                    envelope, payload, error));
            require(envelope.message_kind ==
                        static_cast<std::uint8_t>(DataPlaneMessageKind::PeerToPeer) &&
                    envelope.sender_slot == sender_.unique_id);
            require(frame.payload.size() <=
                    (frame.reliable ? reliable_ : unreliable_)->largest_payload_bytes());
            SentFrame sent;
            PeerFrameHeader& header = sent.header;
            require(decode_peer_frame_header(payload.data, payload.size, header));
            require(header.kind == static_cast<std::uint8_t>(PeerFrameKind::Data) &&
                    header.session_nonce == kSessionNonce &&
                    (header.transfer_mode == kTransferModeReliable) == frame.reliable);
            const std::size_t envelope_header_bytes =
                static_cast<std::size_t>(payload.data - frame.payload.data());
            if (header.fragment_index == 0) {
                // The next packet starts, the one before it whole: a newer
                // message id, and a newer sequence on its channel.
                require(packet == kNone || offset == packets_[packet].bytes.size());
                packet = packet == kNone ? 0 : packet + 1;
                offset = 0;
                require(packet < packets_.size() && header.message_id > message_id);
                message_id = header.message_id;
                const auto last = sequences.find(header.channel);
                require(last == sequences.end() || header.sequence > last->second);
                sequences[header.channel] = header.sequence;
            }
            require(packet != kNone);
            Packet& expected = packets_[packet];
            // An unreliable packet goes as one datagram when one carries it.
            const std::uint64_t datagram = expected.bytes.size() + kPeerFrameHeaderBytes;
            const bool fits_datagram =
                datagram <= limits_.udp_payload_max_bytes &&
                datagram + envelope_header_bytes <= unreliable_->largest_payload_bytes();
            expected.sent_mode =
                fits_datagram ? expected.request.transfer_mode : kTransferModeReliable;
            const std::size_t chunk = payload.size - kPeerFrameHeaderBytes;
            require(header.message_id == message_id &&
                    header.sequence == sequences[header.channel] &&
                    header.transfer_mode == expected.sent_mode &&
                    header.channel == expected.request.channel &&
                    header.total_size == expected.bytes.size() && chunk >= 1 &&
                    chunk <= expected.bytes.size() - offset &&
                    std::equal(payload.data + kPeerFrameHeaderBytes, payload.data + payload.size,
                               expected.bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
            offset += chunk;
            // The last fragment ends the packet.
            require((offset == expected.bytes.size()) ==
                    (header.fragment_index + 1u == header.fragment_count));
            sent.packet = packet;
            sent.for_receiver = route_includes(envelope, sender_.unique_id, receiver_.unique_id);
            require(sent.for_receiver == expected.for_receiver);
            frames_.push_back(sent);
        }
        // Every packet taken left whole.
        require(packets_.empty() ||
                (packet + 1 == packets_.size() && offset == packets_.back().bytes.size()));
    }

    // The frames in the order they reach the receiver, by their place in
    // the log; the relays do not care whom they are for.
    std::vector<std::size_t> arrival(std::uint8_t order, std::uint64_t seed) {
        std::vector<std::size_t> arrival;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            arrival.push_back(i);
        }
        const auto add_duplicates = [&](std::vector<std::size_t>& items) {
            for (std::size_t i = 0; i < frames_.size() / 4 + 1 && !frames_.empty(); ++i) {
                seed = mix(seed);
                items.push_back(seed % frames_.size());
            }
        };
        switch (order % 8) {
            case 0:  // as sent
                break;
            case 1:
                std::reverse(arrival.begin(), arrival.end());
                break;
            case 2:
                shuffle(arrival, seed);
                break;
            case 3: {  // reliable frames in order, datagrams anywhere among them
                std::vector<std::size_t> datagrams;
                std::vector<std::size_t> stream;
                for (std::size_t i : arrival) {
                    (recorded_[i].reliable ? stream : datagrams).push_back(i);
                }
                shuffle(datagrams, seed);
                arrival.clear();
                std::size_t next_stream = 0;
                std::size_t next_datagram = 0;
                while (next_stream < stream.size() || next_datagram < datagrams.size()) {
                    seed = mix(seed);
                    const bool take_stream = next_datagram == datagrams.size() ||
                                             (next_stream < stream.size() && seed % 2 == 0);
                    arrival.push_back(take_stream ? stream[next_stream++]
                                                  : datagrams[next_datagram++]);
                }
                break;
            }
            case 4:
                add_duplicates(arrival);
                shuffle(arrival, seed);
                break;
            case 5:  // every frame twice in a row
                each_twice(arrival);
                break;
            case 6: {  // the frames the input names, then every other one
                std::vector<std::size_t> named;
                std::vector<bool> seen(frames_.size(), false);
                while (!input_.empty() && !frames_.empty()) {
                    const std::size_t pick = input_.u16() % frames_.size();
                    named.push_back(pick);
                    seen[pick] = true;
                }
                for (std::size_t i = 0; i < frames_.size(); ++i) {
                    if (!seen[i]) {
                        named.push_back(i);
                    }
                }
                arrival.swap(named);
                break;
            }
            default:
                std::reverse(arrival.begin(), arrival.end());
                add_duplicates(arrival);
                break;
        }
        return arrival;
    }

    // What the receiver must hand the game for `order`: the packet of each
    // frame that completes one.
    std::vector<std::size_t> expected_deliveries(const std::vector<std::size_t>& order) const {
        std::vector<std::size_t> delivered;
        std::map<std::uint16_t, std::uint32_t> newest_ordered;
        // Per packet cut into fragments: those in since it last came out.
        struct Partial {
            std::vector<bool> got;
            std::size_t count = 0;
        };
        std::map<std::size_t, Partial> fragments;
        for (const std::size_t i : order) {
            const SentFrame& frame = frames_[i];
            if (!frame.for_receiver) {
                continue;
            }
            const PeerFrameHeader& header = frame.header;
            if (header.transfer_mode == kTransferModeUnreliableOrdered) {
                // Only a sequence newer than the newest taken on its channel.
                const auto newest = newest_ordered.find(header.channel);
                if (newest != newest_ordered.end() && !is_newer(header.sequence, newest->second)) {
                    continue;
                }
                newest_ordered[header.channel] = header.sequence;
            }
            if (header.fragment_count == 1) {
                delivered.push_back(frame.packet);
                continue;
            }
            Partial& partial = fragments[frame.packet];
            partial.got.resize(header.fragment_count, false);
            if (partial.got[header.fragment_index]) {
                continue;
            }
            partial.got[header.fragment_index] = true;
            if (++partial.count == header.fragment_count) {
                delivered.push_back(frame.packet);
                fragments.erase(frame.packet);
            }
        }
        return delivered;
    }

    void deliver() {
        const std::uint8_t order_kind = input_.byte();
        const std::uint64_t seed = mix(input_.byte());
        const std::uint8_t learns = input_.byte();
        const std::vector<std::size_t> order = arrival(order_kind, seed);
        const std::size_t learns_at = learns % (order.size() + 1);
        // Generous holds: this is about what comes out, not what is kept.
        PeerReceivePath path(ReassemblyLimits{}, HoldLimits{1u << 20, 1u << 30});
        InboundPacketQueue inbound;
        for (std::size_t position = 0; position <= order.size(); ++position) {
            if (position == learns_at && receiver_.nonce == 0) {
                receiver_.nonce = kSessionNonce;
                while (!path.release_held(receive_view(receiver_), kNowNs, inbound)) {
                }
            }
            if (position == order.size()) {
                break;
            }
            const std::size_t i = order[position];
            if (!frames_[i].for_receiver) {
                continue;
            }
            const InboundResult result =
                path.on_relay_frame(recorded_[i].payload, recorded_[i].reliable,
                                    receive_view(receiver_), kNowNs, inbound);
            require(result.control == InboundControl::None);
        }
        require(path.held_frame_count() == 0);

        const std::vector<std::size_t> expected = expected_deliveries(order);
        require(inbound.size() == expected.size());
        if (order.size() == frames_.size()) {
            // Every frame came once: every packet for the receiver comes out
            // once, an unreliable-ordered one unless a newer one overtook it.
            std::vector<std::size_t> times(packets_.size(), 0);
            for (const std::size_t packet : expected) {
                ++times[packet];
            }
            for (std::size_t packet = 0; packet < packets_.size(); ++packet) {
                const bool ordered = packets_[packet].sent_mode == kTransferModeUnreliableOrdered;
                require(times[packet] == (packets_[packet].for_receiver ? 1u : 0u) ||
                        (ordered && times[packet] == 0));
            }
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Packet& packet = packets_[expected[i]];
            const InboundPacket& got = inbound[i];
            require(got.peer == sender_.unique_id && got.channel == packet.request.channel &&
                    got.mode == packet.sent_mode && got.bytes == packet.bytes);
        }
    }

    Input& input_;
    Player sender_;
    Player receiver_;
    Limits limits_;
    std::unique_ptr<RecordingTransport> reliable_;
    std::unique_ptr<RecordingTransport> unreliable_;
    std::unique_ptr<PeerSendPath> send_path_;
    bool control_waiting_ = false;
    std::vector<Packet> packets_;
    std::uint64_t packet_bytes_ = 0;
    std::vector<Recorded> recorded_;
    std::vector<SentFrame> frames_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    Harness harness(input);
    harness.run();
    return 0;
}
