/*
 * Starts a multiplayer connection from either a hosted bootstrap Dictionary or a data-plane
 * context Dictionary, then finishes it once the connect worker is done. Each public entry refuses
 * while a connection is active or a worker thread exists, closes what is left over, reads and
 * checks its input, and hands the blocking work to the worker through start_worker. When a poll
 * sees the worker ready, complete_connection installs its transports, requires envelope version 1,
 * a slot table and the host in slot 1, and starts presence; a host also draws a nonzero session
 * nonce and announces. Exceptions become a disconnected status and an error code instead of
 * escaping.
 */
#include <exception>
#include <string>
#include <utility>

#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/variant.hpp>

#include "godot_adapter/godot_string_conversion.hpp"
#include "godot_adapter/qop_multiplayer_peer.hpp"
#include "host_bridge/data_plane_room_identity.hpp"

namespace qop::godot_adapter {

namespace {

using godot::MultiplayerPeer;
using qop::network::DataPlaneConnectionContext;
using qop::network::HostedBootstrapContext;

// Texts stored in last_error_ when a connect is refused or fails; the worker-start text is
// followed by the worker's own error.
constexpr char kBootstrapIncomplete[] = "Hosted bootstrap context is incomplete";
constexpr char kContextInvalid[] = "Dovral data-plane connection context is invalid";
constexpr char kConnectFailed[] = "QOP multiplayer connection failed";
constexpr char kSlotMetadataUnavailable[] = "DataPlaneEnvelope V1 slot metadata is unavailable";
constexpr char kHostNotInHostSlot[] = "Room host does not hold the relay's host slot";
constexpr char kWorkerNotStarted[] = "Could not start the multiplayer connect worker: ";

// A value read the way scripts read it: missing is empty, a number is its text.
std::string text_value(const godot::Dictionary& dictionary, const char* key) {
    return to_std_string(static_cast<godot::String>(dictionary.get(key, godot::String())));
}

// Reads the room identity of a data-plane context Dictionary into `out`
// (room, local player, host, roster) and checks it.
bool parse_data_plane_context(const godot::Dictionary& dictionary, DataPlaneConnectionContext& out,
                              std::string& error) {
    qop::network::RoomIdentityInput input;
    input.room_id = text_value(dictionary, "room_id");
    input.player_id = text_value(dictionary, "player_id");
    input.host_id = text_value(dictionary, "host_id");
    const godot::Variant players = dictionary.get("players", godot::Array());
    // A missing "players" key defaults to an empty Array, so it counts as an empty roster; any
    // other type is flagged as not an array for fill_room_identity to judge.
    input.players_is_array = players.get_type() == godot::Variant::ARRAY;
    if (input.players_is_array) {
        const godot::Array roster = players;
        input.players.reserve(static_cast<std::size_t>(roster.size()));
        for (int64_t i = 0; i < roster.size(); ++i) {
            const godot::Variant entry = roster[i];
            qop::network::RoomIdentityEntryInput player;
            // An entry that is not a Dictionary is still pushed, with empty id and name, so the
            // roster keeps its order and fill_room_identity sees the bad entry.
            player.is_dictionary = entry.get_type() == godot::Variant::DICTIONARY;
            if (player.is_dictionary) {
                const godot::Dictionary fields = entry;
                player.id = text_value(fields, "id");
                player.name = text_value(fields, "name");
            }
            input.players.push_back(std::move(player));
        }
    }
    // fill_room_identity does the checks and writes into `out`; its error text is what the caller
    // reports.
    return qop::network::fill_room_identity(input, out, error);
}

}  // namespace

godot::Error QOPMultiplayerPeer::connect_from_bootstrap(const godot::Dictionary& bootstrap) {
    // The try covers the busy test too: the _close inside prepare_connect and the Dictionary reads
    // can throw, and nothing may unwind into the engine.
    try {
        if (!prepare_connect()) {
            return godot::ERR_ALREADY_IN_USE;
        }
        return start_bootstrap_road(bootstrap);
    } catch (const std::exception& failure) {
        return refuse_connect_after_exception(failure.what());
    } catch (...) {
        return refuse_connect_after_exception("unknown exception");
    }
}

godot::Error QOPMultiplayerPeer::start_bootstrap_road(const godot::Dictionary& bootstrap) {
    HostedBootstrapContext input;
    input.launch_ticket = text_value(bootstrap, "launch_ticket");
    input.bootstrap_endpoint = text_value(bootstrap, "bootstrap_endpoint");
    input.bootstrap_secret = text_value(bootstrap, "bootstrap_secret");
    // A missing key reads as empty, so one absent field refuses with ERR_INVALID_PARAMETER before
    // any worker starts.
    if (input.launch_ticket.empty() || input.bootstrap_endpoint.empty() ||
        input.bootstrap_secret.empty()) {
        return refuse_connect_input(kBootstrapIncomplete);
    }
    // The data-plane context stays default; on success complete_connection takes the context from
    // the worker's result.
    return start_worker(true, std::move(input), {});
}

godot::Error QOPMultiplayerPeer::connect_from_data_plane(const godot::Dictionary& context) {
    try {
        if (!prepare_connect()) {
            return godot::ERR_ALREADY_IN_USE;
        }
        return start_data_plane_road(context);
    } catch (const std::exception& failure) {
        return refuse_connect_after_exception(failure.what());
    } catch (...) {
        return refuse_connect_after_exception("unknown exception");
    }
}

godot::Error QOPMultiplayerPeer::start_data_plane_road(const godot::Dictionary& context) {
    DataPlaneConnectionContext input;
    std::string error;
    // The context Dictionary is read only when the descriptor parsed; both write into the same
    // input and error, and an empty error falls back to kContextInvalid.
    const bool parsed = qop::network::parse_data_plane_descriptor(
                            text_value(context, "sdk_descriptor_json"), input, error) &&
                        parse_data_plane_context(context, input, error);
    if (!parsed) {
        return refuse_connect_input(error.empty() ? kContextInvalid : error);
    }
    return start_worker(false, {}, std::move(input));
}

bool QOPMultiplayerPeer::prepare_connect() {
    // A worker thread that still exists counts as busy even while the status already reads
    // disconnected.
    if (connection_status_ != MultiplayerPeer::CONNECTION_DISCONNECTED ||
        connect_worker_.has_thread()) {
        return false;
    }
    // Clears whatever an ended connection left (transports, slots, presence, ids), so the new one
    // starts from zero.
    _close();
    return true;
}

godot::Error QOPMultiplayerPeer::refuse_connect_input(const std::string& message) {
    last_error_ = to_godot_string(message);
    connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
    return godot::ERR_INVALID_PARAMETER;
}

godot::Error QOPMultiplayerPeer::refuse_connect_after_exception(const char* what) noexcept {
    // The status is reset before the message is built: if building it throws, last_error_ keeps
    // its earlier text but the peer still reads disconnected. Every exception reports
    // ERR_OUT_OF_MEMORY.
    pending_hosted_ = false;
    connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
    try {
        last_error_ = to_godot_string(std::string(kPeerFault) + what);
    } catch (...) {
    }
    return godot::ERR_OUT_OF_MEMORY;
}

godot::Error QOPMultiplayerPeer::start_worker(bool hosted, HostedBootstrapContext bootstrap,
                                              DataPlaneConnectionContext context) {
    // Bumped before the worker starts, so anything still working on the previous connection stops.
    end_connection_generation();
    pending_hosted_ = hosted;
    connection_status_ = MultiplayerPeer::CONNECTION_CONNECTING;
    std::string error;
    // The bootstrap road works through hosted_session_, which must outlive the worker.
    const bool started =
        hosted ? connect_worker_.start_bootstrap(*hosted_session_, std::move(bootstrap), error)
               : connect_worker_.start_data_plane(std::move(context), error);
    if (started) {
        return godot::OK;
    }
    // Without a worker nothing would ever end the connecting status.
    pending_hosted_ = false;
    connection_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
    last_error_ = to_godot_string(kWorkerNotStarted + error);
    return godot::ERR_CANT_CREATE;
}

void QOPMultiplayerPeer::complete_connection() {
    // Poll calls this only after take_ready, so the join waits just for the thread to finish and
    // the result is complete.
    connect_worker_.join();
    // Taken out under the worker's lock; nothing below holds it, so signal
    // handlers may start, close or fail connections freely.
    qop::network::PeerConnectResult result = connect_worker_.take_result();
    if (!result.succeeded) {
        handle_connection_failure(result.error.empty() ? kConnectFailed : result.error);
        return;
    }
    active_context_ = std::move(result.context);
    // The result does not say which road it came from; pending_hosted_ recorded it at start.
    hosted_mode_ = pending_hosted_;
    reliable_transport_ = std::move(result.reliable);
    unreliable_transport_ = std::move(result.unreliable);
    // Only envelope version 1 carries slot metadata; without it, or when the slot table cannot be
    // built, the connection fails.
    envelope_mode_ = reliable_transport_->envelope_version() == 1;
    if (!envelope_mode_ || !build_slot_table()) {
        handle_connection_failure(kSlotMetadataUnavailable);
        return;
    }
    // The room's host is the server, slot 1: a context that names another
    // player would have this peer judge the host's notices by one player and
    // its announces by another.
    if (slots_.find_player(qop::network::kRoomHostSlot) != active_context_.host_id) {
        handle_connection_failure(kHostNotInHostSlot);
        return;
    }
    connection_status_ = MultiplayerPeer::CONNECTION_CONNECTED;
    // Nobody is reported yet: the host reports a client once it has heard
    // its hello and announced it; a client reports the host once an announce
    // lists it (and is connected for the engine only then), and each other
    // client once that one has introduced itself.
    if (_is_server()) {
        session_nonce_ = draw_session_nonce();
    }
    start_presence();
    if (_is_server()) {
        // The host announces at once instead of waiting for the first announce period.
        presence_.want_announce();
        announce_presence();
    }
}

bool QOPMultiplayerPeer::build_slot_table() {
    return slots_.build(reliable_transport_->player_slot(), reliable_transport_->host_slot(),
                        reliable_transport_->slot_roster(), active_context_.player_id, unique_id_);
}

std::uint64_t QOPMultiplayerPeer::draw_session_nonce() const {
    // The upper 32 bits come from random32_, XORed with the steady clock in nanoseconds; for
    // example, random 0x1 and time 5 give 0x100000005.
    const std::uint64_t nonce = (static_cast<std::uint64_t>(random32_()) << 32) ^
                                static_cast<std::uint64_t>(steady_now_ns());
    // Zero is the value close_connection leaves for no session, so a zero draw becomes 1.
    return nonce == 0 ? 1 : nonce;
}

}  // namespace qop::godot_adapter
