#pragma once

// A seat of the room that is not a QOPMultiplayerPeer: the library's TCP
// relay transport and bytes written by hand (hand_frames.hpp). It plays a
// client that says hello to the host and learns the nonce from the host's
// announce, or plays the host itself; either way it may then send whatever a
// bench wants a peer to receive, well-formed or hostile. Used by one thread
// at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_relay.hpp"
#include "relay/network_transport.hpp"

namespace qop::bench {

class RawSeat {
public:
    RawSeat();
    ~RawSeat();
    RawSeat(const RawSeat&) = delete;
    RawSeat& operator=(const RawSeat&) = delete;

    // Joins the relay's TCP side as `seat`; fails the run when it cannot.
    void connect(const BenchRelay& relay, const RelaySeat& seat);
    std::uint8_t slot() const { return slot_; }

    // Hands `envelope` to the transport; false, taking nothing, while its
    // send queue is full (a poll writes some of it).
    bool try_send(const std::vector<std::uint8_t>& envelope);
    // The same, polling while the queue is full; fails the run after 10 s.
    void send(const std::vector<std::uint8_t>& envelope);
    // Writes what waits and reads what arrived: the frames of this poll.
    const std::vector<std::vector<std::uint8_t>>& poll();
    // Nothing waits in the send queue: everything sent is in the socket.
    bool flushed() const;

    // ---- as a client
    // A SessionAnnounce from this slot to the host, carrying this seat's
    // token (and the nonce, once known).
    void say_hello();
    // One poll, in which the host's announces are read; says hello again
    // every announce period, as a client does, and introduces itself to the
    // clients listed beside it. True once the host has announced its nonce
    // and named this seat (or, as a host without presence does, named
    // nobody).
    bool service();
    std::uint64_t nonce() const { return nonce_; }

    // ---- as the host
    // A SessionAnnounce of `nonce` to everyone that names nobody, as a host
    // without presence sends: every player of the room counts as present.
    void announce(std::uint64_t nonce);

private:
    void introduce(std::uint8_t slot, std::uint64_t their_token);

    std::unique_ptr<qop::network::NetworkTransport> transport_;
    std::vector<std::vector<std::uint8_t>> received_;
    std::vector<std::uint8_t> scratch_;
    std::uint8_t slot_ = 0;
    std::uint64_t token_ = 0;
    std::uint64_t nonce_ = 0;
    std::uint64_t hello_at_ns_ = 0;
    // By slot - 1: the connection of that slot it introduced itself to.
    std::uint64_t introduced_[64] = {};
};

}  // namespace qop::bench
