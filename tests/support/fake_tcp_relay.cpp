/*
 * Runs a loopback TCP relay on its own thread for transport tests. A select loop accepts clients
 * and cuts their length-prefixed frames. It answers the first frame as a JSON handshake matched
 * against the room's tokens and routes later frames to other seats. The test thread shapes what a
 * seat receives by queueing raw bytes as timed pieces, optionally cut at chosen offsets or
 * followed by a close, and it reads back what the relay saw. Shared fields live in State, are
 * touched under mutex_, and changed_ is notified once per round so the wait helpers re-check.
 * Whatever ends a connection only marks it, and the loop closes and erases it at the end of its
 * round.
 */
#include "support/fake_tcp_relay.hpp"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "relay/socket_compat.hpp"
#include "support/fake_envelope_route.hpp"

namespace qop::test {

using network::SocketHandle;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A run of bytes that may not leave before `not_before`.
struct OutboundPiece {
    Bytes bytes;
    // How much of bytes has already been sent, since one piece may need several send calls.
    std::size_t written = 0;
    Clock::time_point not_before;
    // Marks a piece with no bytes that closes the connection when it comes due.
    bool close_after = false;
};

struct Connection {
    SocketHandle socket = network::kInvalidSocket;
    Bytes inbound;
    std::deque<OutboundPiece> outbound;
    // answered is set on the first frame whatever the outcome, but handshaken only when the token
    // matched. Frames after a rejected handshake are therefore dropped.
    bool answered = false;
    bool handshaken = false;
    // A paused connection is left out of the read set, so its bytes wait in the socket.
    bool reading_paused = false;
    // Set by every path that ends the connection. run() closes and erases the connection at the
    // end of the round.
    bool closing = false;
    std::uint8_t slot = 0;
    std::uint64_t serial = 0;  // tells a closed connection from a later one
};

// The relay closes the connection: what it has not read yet, and what it has
// not written yet, is gone.
void cut_off(Connection& connection) {
    // Only marks the connection; run() closes the socket later on the relay thread.
    connection.closing = true;
    connection.inbound.clear();
    connection.outbound.clear();
}

std::string json_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::uint32_t read_u32_be(const std::uint8_t* bytes) {
    // For 00 00 01 00 this gives 256.
    return (static_cast<std::uint32_t>(bytes[0]) << 24) |
           (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

}  // namespace

struct FakeTcpRelay::State {
    SocketHandle listener = network::kInvalidSocket;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::string> handshakes;
    // Every frame a seat sent after its handshake, whether or not it reached anyone.
    std::map<std::uint8_t, std::vector<Bytes>> frames_from;
    // Frames actually queued to each seat. Targets with no live connection are not recorded.
    std::map<std::uint8_t, std::vector<Bytes>> routed_to;
    // Seats of handshaken connections as they close; a seat can appear more than once.
    std::vector<std::uint8_t> departed_slots;
    std::uint64_t next_serial = 1;

    // Skips closing connections, so a seat that was just cut off or replaced reads as free.
    Connection* by_slot(std::uint8_t slot) {
        for (auto& connection : connections) {
            if (connection->handshaken && connection->slot == slot && !connection->closing) {
                return connection.get();
            }
        }
        return nullptr;
    }
};

namespace {

using State = FakeTcpRelay::State;

// splits is taken by value and the total length is appended, so the tail is always queued even
// with no splits. Sorting and skipping empty ranges make unordered, repeated or out-of-range
// points harmless. For 10 bytes, splits {7, 3, 3, 20} become [0,3), [3,7) and [7,10), due at
// first, first + gap and first + 2 gaps.
void queue_pieces(Connection& connection, const Bytes& bytes, std::vector<std::size_t> splits,
                  Clock::time_point first, std::chrono::milliseconds gap, bool close_after) {
    splits.push_back(bytes.size());
    std::sort(splits.begin(), splits.end());
    std::size_t start = 0;
    Clock::time_point when = first;
    for (const std::size_t split : splits) {
        const std::size_t end = std::min(split, bytes.size());
        if (end <= start) {
            continue;
        }
        OutboundPiece piece;
        piece.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
        piece.not_before = when;
        connection.outbound.push_back(std::move(piece));
        start = end;
        when += gap;
    }
    // The closer is queued behind the data and comes due one gap after the last piece.
    if (close_after) {
        OutboundPiece closer;
        closer.not_before = when;
        closer.close_after = true;
        connection.outbound.push_back(std::move(closer));
    }
}

std::string build_ack(const FakeTcpRelayOptions& options, std::uint8_t slot) {
    std::string text = "{\"type\": \"reliable_handshake_ack\"";
    // A negative selected_envelope_version leaves the field out.
    if (options.selected_envelope_version >= 0) {
        text +=
            ", \"selectedEnvelopeVersion\": " + std::to_string(options.selected_envelope_version);
    }
    // hostSlot is always 1, and playerSlots lists the whole room, connected or not.
    text += ", \"playerSlot\": " + std::to_string(slot) + ", \"hostSlot\": 1, \"playerSlots\": [";
    bool first = true;
    for (const FakeRelayPlayer& player : options.room) {
        text += first ? "" : ", ";
        first = false;
        text += "{\"playerId\": \"" + json_escape(player.player_id) +
                "\", \"slot\": " + std::to_string(player.slot) + "}";
    }
    text += "]}";
    return text;
}

const FakeRelayPlayer* check_handshake(const FakeTcpRelayOptions& options,
                                       const std::string& text) {
    using google::protobuf::Value;
    google::protobuf::Struct handshake;
    if (!google::protobuf::util::JsonStringToMessage(text, &handshake).ok()) {
        return nullptr;
    }
    const auto& fields = handshake.fields();
    auto field = [&](const char* key) -> const Value* {
        const auto it = fields.find(key);
        return it == fields.end() ? nullptr : &it->second;
    };
    const Value* type = field("type");
    const Value* version = field("version");
    const Value* token = field("token");
    const Value* supported = field("supportedEnvelopeVersions");
    // The version must be the number 1 and the token must be a string. A missing
    // supportedEnvelopeVersions fails here, and a list without 1 in it fails below.
    if (type == nullptr || type->string_value() != "reliable_handshake" || version == nullptr ||
        version->number_value() != 1.0 || token == nullptr ||
        token->kind_case() != Value::kStringValue || supported == nullptr) {
        return nullptr;
    }
    const auto& versions = supported->list_value().values();
    if (std::none_of(versions.begin(), versions.end(),
                     [](const Value& v) { return v.number_value() == 1.0; })) {
        return nullptr;
    }
    // The first room entry with a matching token wins. The pointer refers into options.room.
    for (const FakeRelayPlayer& player : options.room) {
        if (player.token == token->string_value()) {
            return &player;
        }
    }
    return nullptr;
}

void answer_handshake(const FakeTcpRelayOptions& options, State& state, Connection& connection,
                      const std::string& text) {
    // Every handshake text is recorded, rejected ones included.
    state.handshakes.push_back(text);
    const FakeRelayPlayer* player = check_handshake(options, text);
    if (player == nullptr) {
        // A rejected client gets a rejection frame and then a close, both due now.
        queue_pieces(connection,
                     fake_relay_frame(std::string("{\"type\": \"reliable_handshake_rejected\"}")),
                     {}, Clock::now(), {}, true);
        return;
    }
    // One connection per seat: a new claim replaces the one that held it.
    if (Connection* holder = state.by_slot(player->slot)) {
        cut_off(*holder);
    }
    connection.handshaken = true;
    connection.slot = player->slot;
    // ack_bytes is sent verbatim and unframed. Otherwise ack_text, or failing that the built ack,
    // is framed.
    Bytes reply = options.ack_bytes
                      ? *options.ack_bytes
                      : fake_relay_frame(options.ack_text ? *options.ack_text
                                                          : build_ack(options, player->slot));
    reply.insert(reply.end(), options.after_ack.begin(), options.after_ack.end());
    std::vector<std::size_t> splits;
    // A trickle interval splits the reply after every byte, so a 40-byte reply leaves as 40
    // one-byte pieces spaced by the interval, starting after ack_delay.
    if (options.ack_trickle_interval.count() > 0) {
        for (std::size_t i = 1; i < reply.size(); ++i) {
            splits.push_back(i);
        }
    }
    queue_pieces(connection, reply, splits, Clock::now() + options.ack_delay,
                 options.ack_trickle_interval, options.close_after_ack);
}

void route_frame(const FakeTcpRelayOptions& options, State& state, Connection& sender,
                 Bytes payload) {
    std::vector<std::uint8_t> connected;
    for (const auto& connection : state.connections) {
        // connected holds the seats of live, handshaken connections.
        if (connection->handshaken && !connection->closing) {
            connected.push_back(connection->slot);
        }
    }
    std::vector<std::uint8_t> targets;
    // Under envelope version 1, fake_relay_targets picks the seats. Otherwise every other
    // connected seat gets the frame.
    if (options.selected_envelope_version == 1) {
        targets = fake_relay_targets(payload.data(), payload.size(), sender.slot, connected);
    } else {
        std::copy_if(connected.begin(), connected.end(), std::back_inserter(targets),
                     [&](std::uint8_t slot) { return slot != sender.slot; });
    }
    for (const std::uint8_t slot : targets) {
        Connection* target = state.by_slot(slot);
        // A target with no live connection is skipped and left out of routed_to.
        if (target != nullptr) {
            state.routed_to[slot].push_back(payload);
            queue_pieces(*target, fake_relay_frame(payload), {}, Clock::now(), {}, false);
        }
    }
    // The sender's log is written last because payload is moved into it.
    state.frames_from[sender.slot].push_back(std::move(payload));
}

// Cuts the client's frames; the first is its handshake. A frame the relay
// cannot accept ends the connection.
void process_inbound(const FakeTcpRelayOptions& options, State& state, Connection& connection) {
    std::size_t offset = 0;
    // A prefix needs four bytes, and a shorter remainder waits for the next read.
    while (connection.inbound.size() - offset >= 4) {
        const std::uint32_t length = read_u32_be(connection.inbound.data() + offset);
        // A zero or over-limit length closes the connection, and the rest of inbound is never
        // parsed.
        if (length == 0 || length > options.frame_limit) {
            connection.closing = true;
            break;
        }
        // An incomplete payload stays in inbound until more bytes arrive.
        if (connection.inbound.size() - offset - 4 < length) {
            break;
        }
        const auto begin = connection.inbound.begin() + static_cast<std::ptrdiff_t>(offset + 4);
        Bytes payload(begin, begin + length);
        offset += 4 + length;
        // A frame after a rejected handshake matches neither branch and is dropped.
        if (connection.handshaken) {
            route_frame(options, state, connection, std::move(payload));
        } else if (!connection.answered) {
            connection.answered = true;
            answer_handshake(options, state, connection,
                             std::string(payload.begin(), payload.end()));
        }
    }
    // Consumed frames are erased once, at the end, so the offsets used inside the loop stay valid.
    connection.inbound.erase(connection.inbound.begin(),
                             connection.inbound.begin() + static_cast<std::ptrdiff_t>(offset));
}

void read_from(const FakeTcpRelayOptions& options, State& state, Connection& connection) {
    // A 64 KiB stack buffer. Reads repeat until the socket would block.
    std::uint8_t chunk[65536];
    for (;;) {
        const std::int64_t received =
            network::receive_some(connection.socket, chunk, sizeof(chunk));
        if (received > 0) {
            connection.inbound.insert(connection.inbound.end(), chunk, chunk + received);
            continue;
        }
        if (received < 0 && network::is_would_block(network::last_socket_error())) {
            break;
        }
        // Zero means the peer closed, and any other failure also ends the connection.
        connection.closing = true;
        break;
    }
    // Frames that arrived before a close are still processed and routed.
    process_inbound(options, state, connection);
}

void write_to(Connection& connection, Clock::time_point now) {
    // Only pieces whose not_before has passed are written.
    while (!connection.outbound.empty() && connection.outbound.front().not_before <= now) {
        OutboundPiece& piece = connection.outbound.front();
        if (piece.close_after) {
            // The closer drops whatever follows it and ends the connection.
            connection.outbound.clear();
            connection.closing = true;
            return;
        }
        const std::int64_t sent =
            network::send_some(connection.socket, piece.bytes.data() + piece.written,
                               piece.bytes.size() - piece.written);
        // A zero-byte send counts as a failure and ends the connection.
        if (sent <= 0) {
            if (sent < 0 && network::is_would_block(network::last_socket_error())) {
                return;
            }
            connection.closing = true;
            return;
        }
        piece.written += static_cast<std::size_t>(sent);
        if (piece.written < piece.bytes.size()) {
            // A short send leaves the rest for a later round, when select reports the socket
            // writable.
            return;
        }
        connection.outbound.pop_front();
        // Pieces are separate writes: let each reach the wire on its own.
        if (!connection.outbound.empty() && connection.outbound.front().not_before <= now &&
            !connection.outbound.front().close_after) {
            // The next due data piece waits for the next round. A following closer is let through,
            // so the close comes right after the last piece.
            return;
        }
    }
}

}  // namespace

std::vector<std::uint8_t> fake_relay_frame(const std::vector<std::uint8_t>& payload) {
    // The length is the payload size cast to 32 bits and written big-endian, so a 5-byte payload
    // gets 00 00 00 05.
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes frame(4 + payload.size());
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
}

std::vector<std::uint8_t> fake_relay_frame(const std::string& text) {
    return fake_relay_frame(Bytes(text.begin(), text.end()));
}

FakeTcpRelay::FakeTcpRelay(FakeTcpRelayOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

FakeTcpRelay::~FakeTcpRelay() {
    stop();
}

bool FakeTcpRelay::start(std::string& error) {
    if (!network::start_socket_library()) {
        error = "socket library did not start";
        return false;
    }
    const SocketHandle listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == network::kInvalidSocket) {
        error = "socket() failed";
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose, and getsockname reads back the port it chose.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !network::set_non_blocking(listener)) {
        network::close_socket(listener);
        error = "could not listen on 127.0.0.1";
        return false;
    }
    state_->listener = listener;
    state_->port = ntohs(address.sin_port);
    // The thread starts only after listener and port are set, since run() reads both.
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeTcpRelay::stop() {
    // Sockets are closed only after the join, so the relay thread is no longer selecting on them.
    // A second call finds the thread not joinable, connections empty and listener invalid, so it
    // does nothing more.
    state_->stopping = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : state_->connections) {
        network::close_socket(connection->socket);
    }
    state_->connections.clear();
    if (state_->listener != network::kInvalidSocket) {
        network::close_socket(state_->listener);
        state_->listener = network::kInvalidSocket;
    }
}

std::uint16_t FakeTcpRelay::port() const {
    return state_->port;
}

network::TransportEndpoint FakeTcpRelay::endpoint(const std::string& token,
                                                  std::uint32_t frame_max_bytes) const {
    network::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port();
    endpoint.token = token;
    endpoint.frame_max_bytes = frame_max_bytes;
    return endpoint;
}

void FakeTcpRelay::run() {
    while (!state_->stopping) {
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        SocketHandle highest = state_->listener;
        // Rounds last 2 ms by default, shortened to the earliest future not_before so timed pieces
        // leave on time.
        auto wait = std::chrono::microseconds(2000);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            FD_SET(state_->listener, &readable);
            const Clock::time_point now = Clock::now();
            for (const auto& connection : state_->connections) {
                if (!connection->reading_paused) {
                    FD_SET(connection->socket, &readable);
                }
                if (!connection->outbound.empty()) {
                    const auto due = connection->outbound.front().not_before;
                    if (due <= now) {
                        FD_SET(connection->socket, &writable);
                    } else {
                        wait = std::min(
                            wait, std::chrono::duration_cast<std::chrono::microseconds>(due - now));
                    }
                }
                highest = std::max(highest, connection->socket);
            }
        }
        timeval timeout{};
        // Only tv_usec is set, which is enough because wait never exceeds 2000 µs. The 100 µs
        // floor keeps the timeout from reaching zero.
        timeout.tv_usec = static_cast<long>(std::max<long long>(wait.count(), 100));
        // On Windows the first argument is ignored; elsewhere it bounds the sets.
        const int ready =
            ::select(static_cast<int>(highest) + 1, &readable, &writable, nullptr, &timeout);
        // A failed select just starts a new round.
        if (ready < 0) {
            continue;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (FD_ISSET(state_->listener, &readable)) {
            for (;;) {
                const SocketHandle accepted = ::accept(state_->listener, nullptr, nullptr);
                if (accepted == network::kInvalidSocket) {
                    break;
                }
                network::set_non_blocking(accepted);
                network::set_tcp_no_delay(accepted);
                auto connection = std::make_unique<Connection>();
                connection->socket = accepted;
                // The serial tells this connection from a later one in the same slot, and drop()
                // waits on it.
                connection->serial = state_->next_serial++;
                state_->connections.push_back(std::move(connection));
            }
        }
        // now is taken before the reads, so pieces queued by this round's reads, such as routed
        // frames and acks, carry a later time and are written next round.
        const Clock::time_point now = Clock::now();
        // The loop is indexed; reads may add pieces but never erase connections.
        for (std::size_t i = 0; i < state_->connections.size(); ++i) {
            Connection& connection = *state_->connections[i];
            if (!connection.reading_paused && !connection.closing &&
                FD_ISSET(connection.socket, &readable)) {
                read_from(options_, *state_, connection);
            }
        }
        for (auto& connection : state_->connections) {
            if (!connection->closing) {
                write_to(*connection, now);
            }
        }
        auto& connections = state_->connections;
        // Sockets are closed and connections erased only here, so pointers taken earlier in the
        // round stay valid.
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->closing) {
                if ((*it)->handshaken) {
                    state_->departed_slots.push_back((*it)->slot);
                }
                network::close_socket((*it)->socket);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // Waiters are woken every round, not only when something changed.
        changed_.notify_all();
    }
}

bool FakeTcpRelay::wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) {
    // The condition runs under mutex_, so it sees State as run() left it. The result is the
    // condition's value when the wait ends.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
}

bool FakeTcpRelay::wait_for_players(std::size_t count, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            return static_cast<std::size_t>(std::count_if(
                       state_->connections.begin(), state_->connections.end(),
                       [](const auto& c) { return c->handshaken && !c->closing; })) >= count;
        },
        limit);
}

bool FakeTcpRelay::wait_for_frames_from(std::uint8_t slot, std::size_t count,
                                        std::chrono::milliseconds limit) {
    // operator[] creates an empty entry for a slot never seen.
    return wait_until([&] { return state_->frames_from[slot].size() >= count; }, limit);
}

bool FakeTcpRelay::wait_until_written(std::uint8_t slot, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            const Connection* connection = state_->by_slot(slot);
            // Also true when no live connection holds the slot.
            return connection == nullptr || connection->outbound.empty();
        },
        limit);
}

bool FakeTcpRelay::wait_for_disconnect(std::uint8_t slot, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            const auto& gone = state_->departed_slots;
            return std::find(gone.begin(), gone.end(), slot) != gone.end();
        },
        limit);
}

std::vector<std::string> FakeTcpRelay::handshakes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_->handshakes;
}

std::vector<std::vector<std::uint8_t>> FakeTcpRelay::frames_from(std::uint8_t slot) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_->frames_from[slot];
}

std::vector<std::vector<std::uint8_t>> FakeTcpRelay::take_frames_from(std::uint8_t slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Leaves the slot's log empty, so a later wait counts from zero.
    return std::exchange(state_->frames_from[slot], {});
}

std::vector<std::vector<std::uint8_t>> FakeTcpRelay::frames_routed_to(std::uint8_t slot) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_->routed_to[slot];
}

void FakeTcpRelay::send_raw(std::uint8_t slot, std::vector<std::uint8_t> bytes,
                            std::vector<std::size_t> split_points, std::chrono::milliseconds gap) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A slot with no live connection silently gets nothing.
    if (Connection* connection = state_->by_slot(slot)) {
        queue_pieces(*connection, bytes, std::move(split_points), Clock::now(), gap, false);
    }
}

void FakeTcpRelay::send_frame(std::uint8_t slot, const std::vector<std::uint8_t>& payload) {
    send_raw(slot, fake_relay_frame(payload));
}

void FakeTcpRelay::send_raw_then_close(std::uint8_t slot, std::vector<std::uint8_t> bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Connection* connection = state_->by_slot(slot)) {
        // The single piece and the closer are both due now; write_to sends the piece, then closes.
        queue_pieces(*connection, bytes, {}, Clock::now(), {}, true);
    }
}

void FakeTcpRelay::drop(std::uint8_t slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    Connection* connection = state_->by_slot(slot);
    if (connection == nullptr) {
        return;
    }
    cut_off(*connection);
    // With the thread stopping or never started, nothing would erase the connection, so the wait
    // is skipped.
    if (state_->stopping || !thread_.joinable()) {
        return;  // stop() closes it
    }
    // The socket is closed on the relay's own thread, which may be waiting
    // on it right now; it is gone by the end of that thread's round.
    const std::uint64_t serial = connection->serial;
    // Waits by serial rather than slot, since a new connection may already claim the same seat.
    // The wait gives up after 10 seconds.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::none_of(state_->connections.begin(), state_->connections.end(),
                            [&](const auto& c) { return c->serial == serial; });
    });
}

void FakeTcpRelay::pause_reading(std::uint8_t slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The socket stops being read, so what the client sends piles up in socket buffers.
    if (Connection* connection = state_->by_slot(slot)) {
        connection->reading_paused = true;
    }
}

void FakeTcpRelay::resume_reading(std::uint8_t slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Reading restarts in the next round that finds the socket readable.
    if (Connection* connection = state_->by_slot(slot)) {
        connection->reading_paused = false;
    }
}

}  // namespace qop::test
