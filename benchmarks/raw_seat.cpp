/*
 * A room seat that talks to the relay through the library's TCP transport and sends envelopes
 * built in hand_frames. connect must run first: it creates the transport and sets slot_ and
 * token_, which every later call uses. send retries try_send, polling between tries so the queue
 * drains. service plays the client: it says hello periodically, reads the host's announces, takes
 * the nonce and introduces this seat to the listed clients. announce plays the host. poll's result
 * is the reused received_, valid until the next poll, and every send rebuilds scratch_.
 */
#include "raw_seat.hpp"

#include <string>
#include <vector>

#include "bench_report.hpp"
#include "hand_frames.hpp"

namespace qop::bench {
namespace {

constexpr std::uint32_t kFrameMaxBytes = 65536;
constexpr std::uint64_t kSendLimitNs = 10'000'000'000;
// As often as a client says hello.
constexpr std::uint64_t kHelloPeriodNs = 5'000'000'000;
// Only announces sent from this slot are read, and announce() sends as it.
constexpr std::uint8_t kHostSlot = 1;

// By slot - 1, the token of every slot an announce names (the mask, the
// first message id, then a token per slot of the mask); empty for one that
// names nobody.
std::vector<std::uint64_t> announced_tokens(const std::uint8_t* chunk, std::size_t size) {
    const auto read_u64 = [](const std::uint8_t* at) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value = (value << 8) | at[i];
        }
        return value;
    };
    // Twelve bytes are the 8-byte mask plus the 4-byte first message id. Anything shorter, such as
    // the two-byte body announce() sends, counts as naming nobody.
    if (size < 12) {
        return {};
    }
    const std::uint64_t mask = read_u64(chunk);
    std::vector<std::uint64_t> tokens(64);
    std::size_t at = 12;
    // Slot n is mask bit n-1, and tokens follow in slot order. E.g. mask 0b101 names slots 1 and
    // 3, needs 12+16 = 28 bytes, and fills tokens[0] and tokens[2].
    for (std::size_t slot = 1; slot <= 64; ++slot) {
        if (((mask >> (slot - 1)) & 1u) != 0) {
            if (at + 8 > size) {
                return {};
            }
            tokens[slot - 1] = read_u64(chunk + at);
            at += 8;
        }
    }
    // Trailing bytes, like a truncated list, yield the empty result, so a malformed announce is
    // treated as one naming nobody.
    return at == size ? tokens : std::vector<std::uint64_t>{};
}

}  // namespace

RawSeat::RawSeat() = default;

RawSeat::~RawSeat() {
    // Only a seat that connected has a transport to close.
    if (transport_ != nullptr) {
        transport_->close();
    }
}

void RawSeat::connect(const BenchRelay& relay, const RelaySeat& seat) {
    transport_ = qop::network::make_tcp_transport();
    qop::network::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = relay.tcp_port();
    endpoint.token = seat.token;
    endpoint.frame_max_bytes = kFrameMaxBytes;
    std::string error;
    if (!transport_->connect(endpoint, error)) {
        fail("raw seat %u: %s", static_cast<unsigned>(seat.slot), error.c_str());
    }
    slot_ = seat.slot;
    // Any non-zero value; it only tells this connection from an earlier one.
    token_ = (now_ns() << 8) | slot_;
}

bool RawSeat::try_send(const std::vector<std::uint8_t>& envelope) {
    std::string error;
    // Any result but Sent or QueueFull ends the run.
    switch (transport_->send(envelope, error)) {
        case qop::network::SendResult::Sent:
            return true;
        case qop::network::SendResult::QueueFull:
            return false;
        default:
            fail("raw seat %u: send failed: %s", static_cast<unsigned>(slot_), error.c_str());
    }
}

void RawSeat::send(const std::vector<std::uint8_t>& envelope) {
    // The deadline is fixed before the first try. The poll between tries lets the transport write
    // queued bytes; frames read there are discarded.
    const std::uint64_t give_up = now_ns() + kSendLimitNs;
    while (!try_send(envelope)) {
        poll();
        if (now_ns() > give_up) {
            fail("raw seat %u: its send queue stayed full for 10 s", static_cast<unsigned>(slot_));
        }
    }
}

const std::vector<std::vector<std::uint8_t>>& RawSeat::poll() {
    received_.clear();
    std::string error;
    if (!transport_->poll(received_, error)) {
        fail("raw seat %u: poll failed: %s", static_cast<unsigned>(slot_), error.c_str());
    }
    return received_;
}

bool RawSeat::flushed() const {
    std::uint64_t socket = 0;
    return transport_->poll_only_reads(socket);
}

void RawSeat::say_hello() {
    HandFrame hello;
    hello.route = HandRoute::Host;
    hello.sender = slot_;
    hello.kind = kFrameKindAnnounce;
    // nonce_ stays 0 until service has seen a host announce.
    hello.nonce = nonce_;
    const std::vector<std::uint8_t> token = be64_payload(token_);
    write_hand_envelope(hello, token.data(), token.size(), scratch_);
    send(scratch_);
    // Restarts the hello period that service measures.
    hello_at_ns_ = now_ns();
}

bool RawSeat::service() {
    if (now_ns() - hello_at_ns_ >= kHelloPeriodNs) {
        say_hello();
    }
    for (const std::vector<std::uint8_t>& envelope : poll()) {
        SeenFrame frame;
        // Only announces from the host slot that carry a non-zero nonce are considered.
        if (!read_hand_envelope(envelope, frame) || frame.sender != kHostSlot ||
            frame.kind != kFrameKindAnnounce || frame.nonce == 0) {
            continue;
        }
        // An announce that names nobody comes from a host without presence.
        const std::vector<std::uint64_t> tokens = announced_tokens(frame.chunk, frame.chunk_size);
        // With nobody named there is no token to match, so the nonce is taken as it stands.
        if (tokens.empty()) {
            nonce_ = frame.nonce;
            continue;
        }
        // The host names this seat only under this connection's token, so an entry carrying an
        // earlier connection's token is skipped.
        if (tokens[slot_ - 1] != token_) {
            continue;
        }
        nonce_ = frame.nonce;
        // The clients listed beside it take its frames once it has introduced
        // itself to them; it numbers none of its frames below 1.
        for (std::uint8_t slot = 2; slot <= 64; ++slot) {
            // Slot 1, the host, is skipped by the loop. introduced_ holds the token last
            // introduced to, so each connection of a slot is introduced once; a new token there
            // triggers a fresh introduction.
            if (slot != slot_ && tokens[slot - 1] != 0 &&
                introduced_[slot - 1] != tokens[slot - 1]) {
                introduce(slot, tokens[slot - 1]);
            }
        }
    }
    return nonce_ != 0;
}

void RawSeat::introduce(std::uint8_t slot, std::uint64_t their_token) {
    HandFrame frame;
    frame.route = HandRoute::Direct;
    frame.sender = slot_;
    frame.target = slot;
    frame.kind = kFrameKindAnnounce;
    frame.nonce = nonce_;
    // Payload of 20 bytes: this seat's token, the other slot's token, then the first frame number
    // 1 as a big-endian u32.
    std::vector<std::uint8_t> payload = be64_payload(token_);
    const std::vector<std::uint8_t> theirs = be64_payload(their_token);
    payload.insert(payload.end(), theirs.begin(), theirs.end());
    payload.insert(payload.end(), {0, 0, 0, 1});
    write_hand_envelope(frame, payload.data(), payload.size(), scratch_);
    send(scratch_);
    introduced_[slot - 1] = their_token;
}

void RawSeat::announce(std::uint64_t nonce) {
    HandFrame frame;
    frame.route = HandRoute::Broadcast;
    frame.sender = kHostSlot;
    frame.kind = kFrameKindAnnounce;
    frame.nonce = nonce;
    // Two bytes, below the 12 announced_tokens needs, so a raw client reads this as naming nobody.
    const std::uint8_t names_nobody[] = {'{', '}'};
    write_hand_envelope(frame, names_nobody, sizeof(names_nobody), scratch_);
    send(scratch_);
}

}  // namespace qop::bench
