/*
 * Implements an in-process scripted desktop that game-side session code reaches through fake
 * platform and transport objects. Each fake forwards every call into ScriptedDesktop along with
 * its own TransportState. All shared state sits behind one mutex, and every change notifies the
 * condition variable `changed` so that blocked connects, writes and reads re-check their
 * conditions. An accepted connect creates a Connection and makes it `current`. Decoded attach and
 * command writes are recorded and passed to handlers outside the lock; their DesktopReply actions
 * append bytes to the connection's to_game queue or close it, and reads rebuild length-prefixed
 * frames from that queue.
 */
#include "support/scripted_desktop.hpp"

#include <algorithm>
#include <utility>

namespace qop::desktop::fakes {

// One opened pipe, shared by the transport that opened it and, while it is open, by `current`.
// index numbers accepted connects from 0, to_game holds desktop bytes the game has not read yet,
// and writes counts game frames to feed WriteContext::write_index.
struct ScriptedDesktop::Connection {
    std::size_t index = 0;
    std::deque<std::uint8_t> to_game;
    bool desktop_closed = false;
    bool game_closed = false;
    std::size_t writes = 0;
};

// Per-transport state. cancelled is set by transport_cancel and never cleared here, so it stays in
// force for later connects, writes and reads. woken is cleared by the one receive that consumes
// it.
struct ScriptedDesktop::TransportState {
    bool cancelled = false;
    bool woken = false;
    std::shared_ptr<Connection> connection;
    // The frame being read, header included, as far as it has arrived, and
    // when its first bytes arrived (the read time-out counts from there).
    std::vector<std::uint8_t> frame;
    Clock::time_point frame_began;
};

namespace {

// A frame is a 4-byte little-endian payload length followed by the payload; the payload must be
// between 1 byte and 16 MiB.
constexpr std::uint32_t kMaxFramePayload = 16u * 1024u * 1024u;
constexpr std::size_t kFrameHeaderSize = 4;

// Whole means header and payload are both complete, Incomplete means more bytes are needed, and
// BadLength means the header gives 0 or more than kMaxFramePayload.
enum class FrameProgress { Whole, Incomplete, BadLength };

// Moves bytes from the stream into `frame` until it holds `total` bytes or
// the stream is empty.
void take_bytes(std::deque<std::uint8_t>& stream, std::vector<std::uint8_t>& frame,
                std::size_t total) {
    // The inner min keeps the subtraction from wrapping when the frame is already longer than
    // `total`; that happens when the header is requested again mid-payload, and then no bytes
    // move. Example: total 4, frame 1 byte, stream 10 bytes gives count 3.
    const std::size_t count = std::min(total - std::min(total, frame.size()), stream.size());
    const auto end = stream.begin() + static_cast<std::ptrdiff_t>(count);
    frame.insert(frame.end(), stream.begin(), end);
    stream.erase(stream.begin(), end);
}

// Takes what the frame in progress still needs from the stream, like a pipe
// read that returns whatever has arrived.
FrameProgress take_frame_bytes(std::deque<std::uint8_t>& stream, std::vector<std::uint8_t>& frame) {
    take_bytes(stream, frame, kFrameHeaderSize);
    if (frame.size() < kFrameHeaderSize) {
        return FrameProgress::Incomplete;
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
        // Little-endian assembly: header bytes 05 00 00 00 give a length of 5, so the frame is
        // complete at 9 bytes.
        length |= static_cast<std::uint32_t>(frame[i]) << (8 * i);
    }
    if (length < 1 || length > kMaxFramePayload) {
        return FrameProgress::BadLength;
    }
    take_bytes(stream, frame, kFrameHeaderSize + length);
    return frame.size() == kFrameHeaderSize + length ? FrameProgress::Whole
                                                     : FrameProgress::Incomplete;
}

// A retryable channel error, used for failed or timed-out writes and for read stalls.
SdkError bridge_error(const std::string& message) {
    SdkError error;
    error.code = "DESKTOP_SESSION_BRIDGE_ERROR";
    error.message = message;
    error.category = "channel";
    error.retryable = true;
    return error;
}

// Only the Absent connect mode uses this, when its time-out passes without a cancel.
SdkError connect_timeout_error() {
    SdkError error;
    error.code = "DESKTOP_SESSION_REQUIRED";
    error.message = "Timed out connecting to the desktop session pipe";
    error.category = "channel";
    error.retryable = true;
    return error;
}

// Each transport owns its TransportState and keeps the desktop alive through the shared_ptr.
// Destruction closes it, so dropping a connected transport marks its connection game_closed and
// counts one close.
class FakeDesktopTransport final : public DesktopTransport {
public:
    explicit FakeDesktopTransport(std::shared_ptr<ScriptedDesktop> desktop)
        : desktop(std::move(desktop)) {}
    ~FakeDesktopTransport() override { desktop->transport_close(state); }

    bool connect(const std::string& endpoint, std::int64_t timeout_ms, SdkError& error) override {
        return desktop->transport_connect(state, endpoint, timeout_ms, error);
    }
    bool send_frame(const std::vector<std::uint8_t>& payload, SdkError& error) override {
        return desktop->transport_send(state, payload, error);
    }
    ReceiveResult receive_frame(std::vector<std::uint8_t>& out, std::int64_t poll_ms,
                                SdkError& error) override {
        return desktop->transport_receive(state, out, poll_ms, error);
    }
    void cancel() override { desktop->transport_cancel(state); }
    void wake() override { desktop->transport_wake(state); }
    void close() override { desktop->transport_close(state); }

private:
    std::shared_ptr<ScriptedDesktop> desktop;
    ScriptedDesktop::TransportState state;
};

// Forwards every platform call to the desktop, so tests configure the platform only through
// ScriptedDesktop setters.
class FakeDesktopPlatform final : public DesktopPlatform {
public:
    explicit FakeDesktopPlatform(std::shared_ptr<ScriptedDesktop> desktop)
        : desktop(std::move(desktop)) {}

    std::unique_ptr<DesktopTransport> create_transport() override {
        return desktop->create_transport_for_platform();
    }
    std::string resolve_pipe_endpoint(const DesktopAttachOptions& options) override {
        return desktop->resolve_endpoint(options);
    }
    std::uint32_t current_process_id() override { return desktop->process_id(); }
    bool launch_desktop_client(const DesktopAttachOptions& options, SdkError& error) override {
        return desktop->launch(options, error);
    }

private:
    std::shared_ptr<ScriptedDesktop> desktop;
};

// The numeric command enum value as JSON; for example, a command whose enum value is 3 gives
// {"command":3}.
std::string success_content(const CommandRequest& request) {
    return "{\"command\":" + std::to_string(static_cast<int>(request.command())) + "}";
}

}  // namespace

// The message is framed now, so the queued bytes are exactly what the game side will read.
void DesktopReply::send(const ServerMessage& message) {
    actions_.push_back({frame_message(message), false});
}

void DesktopReply::send_bytes(const Bytes& bytes) {
    actions_.push_back({bytes, false});
}

void DesktopReply::close_pipe() {
    // A close action carries no bytes; apply_reply stops at it and drops any later actions.
    actions_.push_back({{}, true});
}

AttachHandler answer_attach_with(ServerMessage answer) {
    // The answer is captured by value and copied on each call, so each reply takes its app id from
    // its own request without altering the captured message. Messages without an attached part are
    // sent unchanged.
    return [answer](const AttachRequest& request, DesktopReply& reply) {
        ServerMessage copy = answer;
        if (copy.has_attached()) {
            copy.mutable_attached()->set_app_id(request.app_id());
        }
        reply.send(copy);
    };
}

AttachHandler ignore_attach() {
    return [](const AttachRequest&, DesktopReply&) {};
}

CommandHandler answer_commands_with_success() {
    return [](const CommandRequest& request, DesktopReply& reply) {
        reply.send(
            command_result(request.request_id(), true, "OK", "done", success_content(request)));
    };
}

CommandHandler ignore_commands() {
    return [](const CommandRequest&, DesktopReply&) {};
}

// Both sends carry the request's id, so the second result answers an id that was already answered.
CommandHandler answer_commands_twice() {
    return [](const CommandRequest& request, DesktopReply& reply) {
        const ServerMessage result =
            command_result(request.request_id(), true, "OK", "done", success_content(request));
        reply.send(result);
        reply.send(result);
    };
}

CommandHandler answer_commands_with_unknown_id() {
    return [](const CommandRequest& request, DesktopReply& reply) {
        reply.send(command_result("00000000000000000000000000000000", true, "OK", "unasked",
                                  success_content(request)));
    };
}

// The constructor is private, which rules out make_shared; create() is the only way to build a
// desktop, and it guarantees shared ownership so shared_from_this works in the factories.
std::shared_ptr<ScriptedDesktop> ScriptedDesktop::create() {
    std::shared_ptr<ScriptedDesktop> desktop(new ScriptedDesktop());
    desktop->attach_handler = answer_attach_with();
    desktop->command_handler = answer_commands_with_success();
    return desktop;
}

std::unique_ptr<DesktopPlatform> ScriptedDesktop::make_platform() {
    return std::make_unique<FakeDesktopPlatform>(shared_from_this());
}

std::unique_ptr<DesktopTransport> ScriptedDesktop::make_transport() {
    return std::make_unique<FakeDesktopTransport>(shared_from_this());
}

void ScriptedDesktop::set_transport_available(bool available) {
    std::lock_guard<std::mutex> lock(mutex);
    transport_available = available;
}

void ScriptedDesktop::set_on_create_transport(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    on_create_transport = std::move(callback);
}

void ScriptedDesktop::set_pipe_endpoint(std::string endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    pipe_endpoint = std::move(endpoint);
}

void ScriptedDesktop::set_process_id(std::uint32_t process_id) {
    std::lock_guard<std::mutex> lock(mutex);
    pid = process_id;
}

void ScriptedDesktop::set_launch_result(bool succeeds, SdkError failure) {
    std::lock_guard<std::mutex> lock(mutex);
    launch_succeeds = succeeds;
    launch_failure = std::move(failure);
}

void ScriptedDesktop::set_on_launch(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    on_launch = std::move(callback);
}

void ScriptedDesktop::set_connect_behaviour(ConnectBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex);
    default_connect = std::move(behaviour);
}

void ScriptedDesktop::queue_connect_behaviours(std::vector<ConnectBehaviour> behaviours) {
    std::lock_guard<std::mutex> lock(mutex);
    for (ConnectBehaviour& behaviour : behaviours) {
        queued_connects.push_back(std::move(behaviour));
    }
}

void ScriptedDesktop::set_write_policy(WritePolicy policy) {
    std::lock_guard<std::mutex> lock(mutex);
    write_policy = std::move(policy);
}

void ScriptedDesktop::set_read_timeout_ms(std::int64_t timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex);
    read_timeout_ms = timeout_ms;
    // A read stalled right now judges its stall by the new limit.
    changed.notify_all();
}

void ScriptedDesktop::set_attach_handler(AttachHandler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    attach_handler = std::move(handler);
}

void ScriptedDesktop::set_command_handler(CommandHandler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    command_handler = std::move(handler);
}

// Each held write remembers the generation it saw; one bump releases every write held at that
// moment, and writes held afterwards wait for the next bump.
void ScriptedDesktop::release_held_writes() {
    std::lock_guard<std::mutex> lock(mutex);
    ++write_release_generation;
    changed.notify_all();
}

std::size_t ScriptedDesktop::unread_bytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the open connection counts; after either side closes it this returns 0 even if bytes
    // were left unread.
    return current ? current->to_game.size() : 0;
}

bool ScriptedDesktop::push(const ServerMessage& message) {
    return push_bytes(frame_message(message));
}

bool ScriptedDesktop::push_bytes(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!current || current->desktop_closed || current->game_closed) {
        return false;
    }
    current->to_game.insert(current->to_game.end(), bytes.begin(), bytes.end());
    changed.notify_all();
    return true;
}

// The transport still holds the connection, so the game side can drain buffered bytes before its
// read reports Closed.
bool ScriptedDesktop::close_pipe() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!current) {
        return false;
    }
    current->desktop_closed = true;
    current.reset();
    changed.notify_all();
    return true;
}

bool ScriptedDesktop::is_connected() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current != nullptr;
}

#define QOP_FAKE_GETTER(type, name, member)      \
    type ScriptedDesktop::name() const {         \
        std::lock_guard<std::mutex> lock(mutex); \
        return member;                           \
    }
// Each getter copies under the lock, so vectors come back as snapshots that are safe to inspect
// while the worker runs.
QOP_FAKE_GETTER(std::size_t, transports_created, transport_count)
QOP_FAKE_GETTER(std::size_t, connect_calls, connect_count)
QOP_FAKE_GETTER(std::size_t, connections, connection_count)
QOP_FAKE_GETTER(std::size_t, cancel_calls, cancel_count)
QOP_FAKE_GETTER(std::size_t, wake_calls, wake_count)
QOP_FAKE_GETTER(std::size_t, close_calls, close_count)
QOP_FAKE_GETTER(std::size_t, blocked_writes, blocked_write_count)
QOP_FAKE_GETTER(std::vector<ScriptedDesktop::Clock::time_point>, connect_times, connect_stamps)
QOP_FAKE_GETTER(std::vector<std::string>, connect_endpoints, endpoints)
QOP_FAKE_GETTER(std::vector<std::int64_t>, connect_timeouts, timeouts)
QOP_FAKE_GETTER(std::vector<AttachRequest>, attach_requests, attaches)
QOP_FAKE_GETTER(std::vector<CommandRequest>, command_requests, commands)
QOP_FAKE_GETTER(std::size_t, undecodable_writes, undecodable_count)
QOP_FAKE_GETTER(std::size_t, launch_calls, launches.size())
QOP_FAKE_GETTER(std::vector<ScriptedDesktop::Clock::time_point>, launch_times, launch_stamps)
QOP_FAKE_GETTER(std::vector<DesktopAttachOptions>, launch_options, launches)
QOP_FAKE_GETTER(std::vector<DesktopAttachOptions>, resolve_options, resolves)
QOP_FAKE_GETTER(std::uint32_t, process_id, pid)
#undef QOP_FAKE_GETTER

std::unique_ptr<DesktopTransport> ScriptedDesktop::create_transport_for_platform() {
    // The callback is copied under the lock and run without it, so it may block or call back into
    // the desktop. The call is counted even when null is returned.
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++transport_count;
        callback = on_create_transport;
    }
    if (callback) {
        callback();
    }
    // Availability is read after the callback runs, so the callback can still change the outcome.
    std::lock_guard<std::mutex> lock(mutex);
    if (!transport_available) {
        return nullptr;
    }
    return std::make_unique<FakeDesktopTransport>(shared_from_this());
}

std::string ScriptedDesktop::resolve_endpoint(const DesktopAttachOptions& options) {
    std::lock_guard<std::mutex> lock(mutex);
    resolves.push_back(options);
    return pipe_endpoint;
}

// The launch is recorded before the callback runs. `error` is assigned only on failure, and with
// the default failure it is assigned an empty error.
bool ScriptedDesktop::launch(const DesktopAttachOptions& options, SdkError& error) {
    std::function<void()> callback;
    bool succeeds = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        launches.push_back(options);
        launch_stamps.push_back(Clock::now());
        callback = on_launch;
        succeeds = launch_succeeds;
        if (!succeeds) {
            error = launch_failure;
        }
    }
    if (callback) {
        callback();
    }
    return succeeds;
}

bool ScriptedDesktop::transport_connect(TransportState& transport, const std::string& endpoint,
                                        std::int64_t timeout_ms, SdkError& error) {
    std::unique_lock<std::mutex> lock(mutex);
    ++connect_count;
    connect_stamps.push_back(Clock::now());
    endpoints.push_back(endpoint);
    timeouts.push_back(timeout_ms);
    // Reconnecting first closes this transport's previous connection. A cancelled transport still
    // records the call but consumes no queued behaviour.
    close_locked(transport);
    if (transport.cancelled) {
        return false;
    }
    // Queued behaviours are used first, in FIFO order; the default applies once the queue is
    // empty.
    ConnectBehaviour behaviour = default_connect;
    if (!queued_connects.empty()) {
        behaviour = std::move(queued_connects.front());
        queued_connects.pop_front();
    }
    switch (behaviour.mode) {
        case ConnectBehaviour::Mode::Accept: {
            auto connection = std::make_shared<Connection>();
            connection->index = connection_count++;
            transport.connection = connection;
            // The newest accepted connection replaces `current`; a connection held by another
            // transport stays open but push no longer reaches it.
            current = connection;
            changed.notify_all();
            return true;
        }
        case ConnectBehaviour::Mode::Refuse:
            error = behaviour.error;
            return false;
        case ConnectBehaviour::Mode::Absent: {
            // A zero or negative time-out gives a deadline of now, so the wait only checks for a
            // cancel that has already happened.
            const auto deadline =
                Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
            // wait_until returns the predicate's value, so true means cancelled, and the error is
            // left untouched in that case.
            if (changed.wait_until(lock, deadline, [&] { return transport.cancelled; })) {
                return false;
            }
            error = connect_timeout_error();
            return false;
        }
        case ConnectBehaviour::Mode::BlockUntilCancelled:
            changed.wait(lock, [&] { return transport.cancelled; });
            return false;
    }
    return false;
}

bool ScriptedDesktop::transport_send(TransportState& transport,
                                     const std::vector<std::uint8_t>& payload, SdkError& error) {
    std::unique_lock<std::mutex> lock(mutex);
    // The local shared_ptr keeps the connection alive across the unlocked policy and handler
    // calls, even if the transport closes it meanwhile.
    const std::shared_ptr<Connection> connection = transport.connection;
    if (!connection || connection->game_closed) {
        error = bridge_error("Desktop session pipe is not connected");
        return false;
    }
    WriteContext context;
    context.connection_index = connection->index;
    // The write index advances for every attempt, including writes that later fail or block.
    context.write_index = connection->writes++;
    const bool parsed =
        context.message.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    WritePolicy policy = write_policy;
    // The policy copy runs without the lock, so it may call back into the desktop, for example to
    // push or release writes.
    lock.unlock();
    const WriteBehaviour behaviour = policy ? policy(context) : WriteBehaviour::deliver();
    lock.lock();

    switch (behaviour.mode) {
        case WriteBehaviour::Mode::Fail:
            error = behaviour.error;
            return false;
        case WriteBehaviour::Mode::BlockUntilCancelled:
            ++blocked_write_count;
            changed.wait(lock, [&] { return transport.cancelled; });
            --blocked_write_count;
            error = bridge_error("Timed out writing desktop session pipe");
            return false;
        case WriteBehaviour::Mode::HoldUntilReleased: {
            // The check after the wait compares generations, so if a release and a cancel both
            // happen before the write wakes, the release wins and the write is delivered.
            const std::uint64_t generation = write_release_generation;
            ++blocked_write_count;
            changed.wait(lock, [&] {
                return transport.cancelled || write_release_generation != generation;
            });
            --blocked_write_count;
            if (write_release_generation == generation) {
                error = bridge_error("Timed out writing desktop session pipe");
                return false;
            }
            break;
        }
        case WriteBehaviour::Mode::Deliver:
            break;
    }
    // A desktop close during the hold, or before the write, fails the write even under Deliver.
    if (connection->desktop_closed) {
        error = bridge_error("Could not write desktop session pipe");
        return false;
    }
    // Undecodable payloads count as delivered: the write succeeds, and no handler runs.
    if (!parsed) {
        ++undecodable_count;
        return true;
    }
    AttachHandler on_attach;
    CommandHandler on_command;
    // Only attach and command messages are recorded and answered; any other decoded message is
    // accepted silently.
    if (context.message.has_attach()) {
        attaches.push_back(context.message.attach());
        on_attach = attach_handler;
    } else if (context.message.has_command()) {
        commands.push_back(context.message.command());
        on_command = command_handler;
    }
    changed.notify_all();
    // Handlers run unlocked on the writing thread, so they may call desktop methods; their reply
    // is applied before the write returns.
    lock.unlock();
    DesktopReply reply;
    if (on_attach) {
        on_attach(context.message.attach(), reply);
    } else if (on_command) {
        on_command(context.message.command(), reply);
    }
    lock.lock();
    // The reply goes to this write's connection, even if another connect has replaced `current`
    // meanwhile.
    apply_reply(*connection, reply);
    return true;
}

void ScriptedDesktop::apply_reply(Connection& connection, const DesktopReply& reply) {
    for (const DesktopReply::Action& action : reply.actions()) {
        // Once either side has closed, the remaining actions are dropped; a close action therefore
        // cuts off everything queued after it.
        if (connection.desktop_closed || connection.game_closed) {
            break;
        }
        if (action.close) {
            connection.desktop_closed = true;
            // `current` is cleared only if it still points at this connection, leaving a newer
            // connection open.
            if (current.get() == &connection) {
                current.reset();
            }
        } else {
            connection.to_game.insert(connection.to_game.end(), action.bytes.begin(),
                                      action.bytes.end());
        }
    }
    changed.notify_all();
}

ReceiveResult ScriptedDesktop::transport_receive(TransportState& transport,
                                                 std::vector<std::uint8_t>& out,
                                                 std::int64_t poll_ms, SdkError& error) {
    std::unique_lock<std::mutex> lock(mutex);
    const std::shared_ptr<Connection> connection = transport.connection;
    // A transport that was never connected, was closed, or was cancelled reports Closed without
    // waiting.
    if (!connection || connection->game_closed || transport.cancelled) {
        return ReceiveResult::Closed;
    }
    // A zero or negative poll makes the loop return after one pass if no whole frame is available.
    const auto poll_end = Clock::now() + std::chrono::milliseconds(poll_ms > 0 ? poll_ms : 0);
    for (;;) {
        if (transport.cancelled) {
            transport.frame.clear();
            return ReceiveResult::Closed;
        }
        // The frame size from before this pass tells whether this pass began a new frame.
        const std::size_t had = transport.frame.size();
        switch (take_frame_bytes(connection->to_game, transport.frame)) {
            case FrameProgress::Whole:
                out.assign(transport.frame.begin() + kFrameHeaderSize, transport.frame.end());
                transport.frame.clear();
                return ReceiveResult::Frame;
            // The header is discarded with the partial frame; any bytes after it stay queued in
            // to_game.
            case FrameProgress::BadLength:
                transport.frame.clear();
                error.code = "INVALID_PROTOBUF_PAYLOAD";
                error.message = "Desktop session frame length is invalid";
                error.category = "validation";
                error.retryable = false;
                return ReceiveResult::Error;
            case FrameProgress::Incomplete:
                break;
        }
        const auto reading = Clock::now();
        // The stall clock starts when a frame's first bytes arrive, not at each call. Example: 2
        // header bytes at t=0 and the rest at t=100 with a 5000 ms time-out give a deadline of
        // 5000.
        if (had == 0 && !transport.frame.empty()) {
            transport.frame_began = reading;
        }
        const bool inside = !transport.frame.empty();
        // The close is checked after taking bytes, so complete frames still buffered are delivered
        // before Closed; a partial frame is dropped.
        if (connection->desktop_closed) {
            transport.frame.clear();
            return ReceiveResult::Closed;
        }
        const ReceiveResult nothing_whole = inside ? ReceiveResult::Partial : ReceiveResult::Idle;
        // A wake ends just one call and is consumed by it.
        if (transport.woken) {
            transport.woken = false;
            return nothing_whole;
        }
        auto until = poll_end;
        if (inside) {
            // The deadline uses the current read_timeout_ms on each pass, which is why changing it
            // affects a stall under way.
            const auto read_deadline =
                transport.frame_began + std::chrono::milliseconds(read_timeout_ms);
            if (reading >= read_deadline) {
                transport.frame.clear();
                error = bridge_error("Timed out reading desktop session pipe");
                return ReceiveResult::Error;
            }
            until = std::min(until, read_deadline);
        }
        // Returning Partial keeps the bytes in transport.frame, so the next call resumes the same
        // frame and its stall clock.
        if (reading >= until) {
            return nothing_whole;
        }
        // Any new byte, close, cancel, wake or read deadline wakes the loop to re-run the checks
        // above.
        changed.wait_until(lock, until, [&] {
            return transport.cancelled || transport.woken || !connection->to_game.empty() ||
                   connection->desktop_closed ||
                   (inside && Clock::now() >= transport.frame_began +
                                                  std::chrono::milliseconds(read_timeout_ms));
        });
    }
}

// notify_all wakes waits on every transport; only those of this transport see their predicate
// become true.
void ScriptedDesktop::transport_cancel(TransportState& transport) {
    std::lock_guard<std::mutex> lock(mutex);
    transport.cancelled = true;
    ++cancel_count;
    changed.notify_all();
}

void ScriptedDesktop::transport_wake(TransportState& transport) {
    std::lock_guard<std::mutex> lock(mutex);
    transport.woken = true;
    ++wake_count;
    changed.notify_all();
}

// Only a close of an open connection is counted; repeated closes add nothing.
void ScriptedDesktop::transport_close(TransportState& transport) {
    std::lock_guard<std::mutex> lock(mutex);
    if (transport.connection) {
        ++close_count;
    }
    close_locked(transport);
}

// The caller must hold the mutex. Marking game_closed makes later pushes and reply actions on this
// connection do nothing, and the partial frame is dropped.
void ScriptedDesktop::close_locked(TransportState& transport) {
    if (!transport.connection) {
        return;
    }
    transport.connection->game_closed = true;
    transport.frame.clear();
    if (current == transport.connection) {
        current.reset();
    }
    transport.connection.reset();
    changed.notify_all();
}

}  // namespace qop::desktop::fakes
