/*
 * Runs the blocking steps of joining a room on one background thread and hands the outcome to the
 * caller through a mutex-guarded result slot and an atomic ready flag. Both start roads go through
 * start(), which clears the flags and the slot before the seam's thread starter runs the body,
 * while start_guarded turns any exception thrown while building the body into a false result. The
 * bootstrap body first asks the pipe for a data-plane context; both bodies then run
 * open_data_plane and end in publish. cancel() raises the flag and breaks off the pipe and
 * whichever transport connect_cancellable has registered, and the caller reads take_ready(), then
 * join(), then take_result().
 */
#include "multiplayer/peer_connect_worker.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace qop::network {
namespace {

constexpr char kDescriptorExpired[] = "Data-plane descriptor expired";
constexpr char kSlotMetadataMismatch[] = "Reliable and UDP slot metadata do not match";

// Only the TCP fields and the main token are copied; payload_max_bytes and envelope_version keep
// whatever TransportEndpoint gives them by default.
TransportEndpoint reliable_endpoint(const DataPlaneConnectionContext& context) {
    TransportEndpoint endpoint;
    endpoint.host = context.tcp_host;
    endpoint.port = context.tcp_port;
    endpoint.token = context.token;
    endpoint.frame_max_bytes = context.tcp_frame_max_bytes;
    return endpoint;
}

// Uses the UDP host, port and its own udp_token; envelope_version comes from the reliable
// transport after its handshake, so the UDP handshake follows the version the TCP relay settled
// on.
TransportEndpoint unreliable_endpoint(const DataPlaneConnectionContext& context,
                                      std::uint8_t envelope_version) {
    TransportEndpoint endpoint;
    endpoint.host = context.udp_host;
    endpoint.port = context.udp_port;
    endpoint.token = context.udp_token;
    endpoint.payload_max_bytes = context.udp_payload_max_bytes;
    endpoint.envelope_version = envelope_version;
    return endpoint;
}

// The reason a start failed, as far as memory allows: a text that cannot be
// copied leaves the reason empty rather than throwing from a handler.
void note_start_failure(std::string& error, const char* reason) noexcept {
    try {
        error = reason;
    } catch (...) {
        // std::string::clear is noexcept, so this handler ends without a second throw.
        error.clear();
    }
}

// Runs `starting`, which starts the worker. Wrapping the worker's body in a
// std::function may allocate, and so may a thread starter other than the
// system's: a failure there is a thread that cannot start, never an exception
// for the caller.
template <typename Starting>
bool start_guarded(Starting&& starting, std::string& error) noexcept {
    try {
        return starting();
    } catch (const std::exception& failure) {
        note_start_failure(error, failure.what());
    } catch (...) {
        note_start_failure(error, "unknown error");
    }
    return false;
}

// Compares rosters regardless of order. Each left entry is only checked for some right entry with
// the same player_id and slot, so the size check is what keeps a longer right side from passing.
bool same_roster(const std::vector<SlotRosterEntry>& left,
                 const std::vector<SlotRosterEntry>& right) {
    if (left.size() != right.size()) {
        return false;
    }
    return std::all_of(left.begin(), left.end(), [&](const SlotRosterEntry& entry) {
        return std::any_of(right.begin(), right.end(), [&](const SlotRosterEntry& other) {
            return other.player_id == entry.player_id && other.slot == entry.slot;
        });
    });
}

}  // namespace

bool start_system_thread(std::function<void()> body, std::thread& thread, std::string& error) {
    // std::thread reports a refusal of the system as std::system_error and
    // a failed allocation of its state as std::bad_alloc; neither may reach
    // the engine.
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::exception& failure) {
        note_start_failure(error, failure.what());
    } catch (...) {
        note_start_failure(error, "unknown error");
    }
    return false;
}

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool slot_metadata_matches(const NetworkTransport& reliable, const NetworkTransport& unreliable) {
    return reliable.envelope_version() == unreliable.envelope_version() &&
           reliable.player_slot() == unreliable.player_slot() &&
           reliable.host_slot() == unreliable.host_slot() &&
           same_roster(reliable.slot_roster(), unreliable.slot_roster());
}

PeerConnectWorker::PeerConnectWorker(PeerConnectSeams seams) : seams_(std::move(seams)) {}

// cancel() must come before join(): a worker blocked in the pipe or a handshake would otherwise
// keep the destructor waiting for that step's own time-out.
PeerConnectWorker::~PeerConnectWorker() {
    cancel();
    join();
}

bool PeerConnectWorker::start_bootstrap(HostedSessionPipe& pipe, HostedBootstrapContext bootstrap,
                                        std::string& error) {
    // Set before the start and reset when it fails, so pipe_ is non-null only while a bootstrap
    // thread may be using the pipe.
    pipe_ = &pipe;
    // Building the std::function from the body lambda, which moves `bootstrap` in, can throw; both
    // layers write the same `error` by reference.
    const bool started = start_guarded(
        [&] {
            return start(
                [this, &pipe, input = std::move(bootstrap)]() mutable {
                    run_bootstrap_worker(pipe, std::move(input));
                },
                error);
        },
        error);
    if (!started) {
        pipe_ = nullptr;
    }
    return started;
}

bool PeerConnectWorker::start_data_plane(DataPlaneConnectionContext context, std::string& error) {
    // Cleared so a cancel() of this road never reaches a pipe left from an earlier bootstrap.
    pipe_ = nullptr;
    return start_guarded(
        [&] {
            return start(
                [this, input = std::move(context)]() mutable {
                    run_data_plane_worker(std::move(input));
                },
                error);
        },
        error);
}

// Precondition: any earlier thread has been joined, since move-assigning onto a joinable
// std::thread calls std::terminate.
bool PeerConnectWorker::start(std::function<void()> body, std::string& error) {
    cancel_requested_.exchange(false);
    result_ready_.exchange(false);
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        result_ = PeerConnectResult{};
        success_discarded_ = false;
    }
    // A local thread object, so thread_ stays untouched when the starter fails.
    std::thread started;
    if (!seams_.start_thread(std::move(body), started, error)) {
        return false;
    }
    thread_ = std::move(started);
    return true;
}

void PeerConnectWorker::cancel() {
    // The flag goes up first so a step that has not begun yet sees it; pipe_ is read without a
    // lock because only the caller's thread writes it.
    cancel_requested_.exchange(true);
    if (pipe_ != nullptr) {
        pipe_->cancel();
    }
    std::lock_guard<std::mutex> lock(connecting_mutex_);
    if (connecting_ != nullptr) {
        connecting_->cancel();
    }
}

void PeerConnectWorker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
    // Cleared only after the join, once the worker can no longer touch the pipe.
    pipe_ = nullptr;
}

PeerConnectResult PeerConnectWorker::take_result() {
    std::lock_guard<std::mutex> lock(result_mutex_);
    PeerConnectResult result = std::exchange(result_, PeerConnectResult{});
    // A success discarded earlier is turned into its error text here, so discard_result_transports
    // never has to allocate; succeeded was already lowered there.
    if (std::exchange(success_discarded_, false)) {
        result.error = kConnectionClosedText;
    }
    return result;
}

void PeerConnectWorker::discard_result_transports() {
    std::lock_guard<std::mutex> lock(result_mutex_);
    // The text is written when the result is taken: closing allocates nothing.
    if (result_.succeeded) {
        result_.succeeded = false;
        success_discarded_ = true;
    }
    result_.reliable.reset();
    result_.unreliable.reset();
}

void PeerConnectWorker::run_bootstrap_worker(HostedSessionPipe& pipe,
                                             HostedBootstrapContext bootstrap) {
    DataPlaneConnectionContext context;
    std::string error;
    std::unique_ptr<NetworkTransport> reliable;
    std::unique_ptr<NetworkTransport> unreliable;
    // pipe.connect fills `context`; the relay steps are skipped when it fails or a cancel has
    // come.
    bool succeeded = pipe.connect(bootstrap, context, error);
    if (succeeded && !cancel_requested_.load()) {
        succeeded = open_data_plane(context, error, reliable, unreliable);
    }
    // Checked last, so a cancel during any step, even one that succeeded, is always reported as
    // "Connection closed".
    if (cancel_requested_.load()) {
        succeeded = false;
        error = kConnectionClosedText;
    }
    // Passing the pipe lets publish close it on failure, on this worker thread.
    publish(succeeded, std::move(error), std::move(context), reliable, unreliable, &pipe);
}

void PeerConnectWorker::run_data_plane_worker(DataPlaneConnectionContext context) {
    std::string error;
    std::unique_ptr<NetworkTransport> reliable;
    std::unique_ptr<NetworkTransport> unreliable;
    bool succeeded = open_data_plane(context, error, reliable, unreliable);
    if (cancel_requested_.load()) {
        succeeded = false;
        error = kConnectionClosedText;
    }
    // Transports not moved into the result by publish are destroyed when this function returns.
    publish(succeeded, std::move(error), std::move(context), reliable, unreliable, nullptr);
}

bool PeerConnectWorker::open_data_plane(const DataPlaneConnectionContext& context,
                                        std::string& error,
                                        std::unique_ptr<NetworkTransport>& reliable,
                                        std::unique_ptr<NetworkTransport>& unreliable) {
    // Checked by the seam's clock before any transport is made, so an expired descriptor costs no
    // connection attempt.
    if (is_descriptor_expired(context, seams_.unix_seconds())) {
        error = kDescriptorExpired;
        return false;
    }
    reliable = seams_.make_reliable();
    unreliable = seams_.make_unreliable();
    // A factory returning null fails the whole step with a generic text.
    bool succeeded = reliable != nullptr && unreliable != nullptr;
    if (!succeeded) {
        error = "Transport connection failed";
    }
    if (succeeded && !cancel_requested_.load()) {
        // The reliable relay goes first because its envelope version feeds the UDP endpoint below.
        succeeded = connect_cancellable(*reliable, reliable_endpoint(context), error);
    }
    if (succeeded && !cancel_requested_.load()) {
        succeeded = connect_cancellable(
            *unreliable, unreliable_endpoint(context, reliable->envelope_version()), error);
    }
    // Only when the reliable transport reports envelope version 1 are the two relays' slot
    // metadata compared; other versions skip the check.
    if (succeeded && reliable->envelope_version() == 1 &&
        !slot_metadata_matches(*reliable, *unreliable)) {
        error = kSlotMetadataMismatch;
        succeeded = false;
    }
    // A cancel at any point replaces whatever error a step left, and already made transports stay
    // in the out parameters for the caller to drop.
    if (cancel_requested_.load()) {
        error = kConnectionClosedText;
        return false;
    }
    return succeeded;
}

bool PeerConnectWorker::connect_cancellable(NetworkTransport& transport,
                                            const TransportEndpoint& endpoint, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(connecting_mutex_);
        connecting_ = &transport;
    }
    // A cancel() that came before the transport was reachable has raised the
    // flag, so it is seen here; one that comes later reaches the transport.
    const bool succeeded = !cancel_requested_.load() && transport.connect(endpoint, error);
    // Cleared under the lock, so once this returns cancel() can no longer call into a transport
    // whose handshake is over.
    std::lock_guard<std::mutex> lock(connecting_mutex_);
    connecting_ = nullptr;
    return succeeded;
}

void PeerConnectWorker::publish(bool succeeded, std::string error,
                                DataPlaneConnectionContext context,
                                std::unique_ptr<NetworkTransport>& reliable,
                                std::unique_ptr<NetworkTransport>& unreliable,
                                HostedSessionPipe* pipe_to_close) {
    // Everything is written under result_mutex_ and result_ready_ is raised last, so a caller that
    // sees the flag finds the slot complete; on failure the transports stay with the caller and
    // are not published.
    std::lock_guard<std::mutex> lock(result_mutex_);
    result_.succeeded = succeeded;
    result_.error = std::move(error);
    if (succeeded) {
        result_.context = std::move(context);
        result_.reliable = std::move(reliable);
        result_.unreliable = std::move(unreliable);
    } else if (pipe_to_close != nullptr) {
        pipe_to_close->close();
    }
    result_ready_.exchange(true);
}

}  // namespace qop::network
