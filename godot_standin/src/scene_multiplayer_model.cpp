/*
 * Models the engine's multiplayer layer over one MultiplayerPeerExtension. assign() connects the
 * peer's peer_connected and peer_disconnected signals to admit() and remove(). poll() runs the
 * peer's _poll, tracks its status and passes each packet to receive(), which drops unadmitted
 * senders, routes system packets to the peer list and relay logic and hands the rest to the game.
 * Outgoing traffic goes through send_command(), which wraps a relaying client's packets in RELAY
 * for the host. Admitted peers, path caches and our path ids are cleared together by
 * forget_peers().
 */
#include <godot_standin/scene_multiplayer_model.hpp>

#include <algorithm>
#include <utility>

#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/variant.hpp>

#include "callable_factory.hpp"
#include "engine_errors.hpp"

namespace godot_standin {
namespace {

using godot::MultiplayerPeer;

// Every drop and refusal is reported as an engine error under this model's name; nothing is
// thrown.
void report(const std::string& p_message) {
    godot::internal::report_engine_error(p_message, "SceneMultiplayerModel");
}

// Appends the four bytes lowest first: 258 becomes 02 01 00 00, and -1 becomes FF FF FF FF through
// the unsigned cast.
void put_le32(std::vector<uint8_t>& r_bytes, int32_t p_value) {
    const uint32_t value = static_cast<uint32_t>(p_value);
    for (int shift = 0; shift < 32; shift += 8) {
        r_bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Reads back what put_le32 wrote, starting with the highest byte at p_at + 3; callers must first
// check that four bytes exist from p_at.
int32_t get_le32(const std::vector<uint8_t>& p_bytes, size_t p_at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | p_bytes[p_at + static_cast<size_t>(i)];
    }
    return static_cast<int32_t>(value);
}

// The id a peer signal carries; 0 (no peer) when it was emitted without one.
int32_t peer_id_of(const std::vector<godot::Variant>& p_args) {
    return p_args.empty() ? 0 : static_cast<int32_t>(p_args[0]);
}

// Six bytes, kSysHeaderSize: ADD_PEER naming peer 5 is 07 01 05 00 00 00.
std::vector<uint8_t> system_packet(uint8_t p_command, int32_t p_id) {
    std::vector<uint8_t> packet = {SceneMultiplayerModel::kCommandSys, p_command};
    put_le32(packet, p_id);
    return packet;
}

// A command byte followed by a 32-bit value: every path cache packet starts so.
std::vector<uint8_t> command_with(uint8_t p_command, int32_t p_value) {
    std::vector<uint8_t> packet = {p_command};
    put_le32(packet, p_value);
    return packet;
}
// One command byte plus the four-byte value.
constexpr size_t kCommandWithValueSize = 5;

void report_not_admitted(int32_t p_to) {
    report("Cannot send to peer " + std::to_string(p_to) + ": it is not connected.");
}

}  // namespace

SceneMultiplayerModel::~SceneMultiplayerModel() {
    detach();
}

void SceneMultiplayerModel::detach() {
    // The peer may have been freed before the model.
    if (godot::Object* peer = godot::ObjectDB::get_instance(peer_instance_)) {
        peer->disconnect("peer_connected", on_connected_);
        peer->disconnect("peer_disconnected", on_disconnected_);
    }
    // Resetting the status to DISCONNECTED means the next update_status records changes measured
    // from there.
    peer_instance_ = 0;
    driver_.assign(nullptr);
    forget_peers();
    last_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
}

bool SceneMultiplayerModel::assign(godot::MultiplayerPeerExtension* p_peer) {
    detach();
    // A null peer leaves the model detached and counts as success; a peer the driver refuses gives
    // false.
    if (p_peer == nullptr || !driver_.assign(p_peer)) {
        return p_peer == nullptr;
    }
    peer_instance_ = p_peer->get_instance_id();
    // The callables capture this, which is why detach disconnects them before the model goes away.
    on_connected_ = CallableFactory::from_function(
        [this](const std::vector<godot::Variant>& p_args) { admit(peer_id_of(p_args)); });
    on_disconnected_ = CallableFactory::from_function(
        [this](const std::vector<godot::Variant>& p_args) { remove(peer_id_of(p_args)); });
    p_peer->connect("peer_connected", on_connected_);
    p_peer->connect("peer_disconnected", on_disconnected_);
    // Reads the starting status; because last_status_ was just reset, a peer that is already
    // disconnected records nothing.
    update_status();
    return true;
}

void SceneMultiplayerModel::forget_peers() {
    admitted_.clear();
    caches_.clear();
    // A new session numbers its paths from 1 again.
    path_ids_.clear();
}

bool SceneMultiplayerModel::relaying() const {
    return server_relay_ && driver_.peer() != nullptr &&
           driver_.peer()->_is_server_relay_supported();
}

bool SceneMultiplayerModel::is_host() const {
    return driver_.peer() != nullptr && driver_.peer()->_get_unique_id() == 1;
}

void SceneMultiplayerModel::update_status() {
    const MultiplayerPeer::ConnectionStatus status = driver_.peer() != nullptr
                                                         ? driver_.peer()->_get_connection_status()
                                                         : MultiplayerPeer::CONNECTION_DISCONNECTED;
    // Only a move to DISCONNECTED records a signal, and connected_to_server comes from admitting
    // peer 1 instead. CONNECTING to DISCONNECTED gives connection_failed; CONNECTED to
    // DISCONNECTED gives server_disconnected.
    if (status == last_status_) {
        return;
    }
    const MultiplayerPeer::ConnectionStatus previous = last_status_;
    last_status_ = status;
    if (status == MultiplayerPeer::CONNECTION_DISCONNECTED) {
        record(previous == MultiplayerPeer::CONNECTION_CONNECTING ? "connection_failed"
                                                                  : "server_disconnected");
        forget_peers();
    }
}

void SceneMultiplayerModel::admit(int32_t p_id) {
    // Before the newcomer is inserted, the host tells it of each admitted peer and tells each of
    // them of it. With 2 and 3 admitted and 4 arriving, 2 and 3 each get ADD_PEER 4, and 4 gets
    // ADD_PEER 2 and ADD_PEER 3.
    if (relaying() && is_host()) {
        for (const int32_t other : admitted_) {
            send_system(other, kSysAddPeer, p_id);
            send_system(p_id, kSysAddPeer, other);
        }
    }
    // A duplicate leaves the set unchanged, but the signals below are recorded again.
    admitted_.insert(p_id);
    if (p_id == 1) {
        record("connected_to_server");
    }
    record("peer_connected", p_id);
    if (game_on_connected_) {
        game_on_connected_(p_id);
    }
}

void SceneMultiplayerModel::remove(int32_t p_id) {
    // An id that was never admitted is ignored, with no signal.
    if (admitted_.count(p_id) == 0) {
        return;
    }
    if (relaying() && is_host()) {
        for (const int32_t other : admitted_) {
            if (other != p_id) {
                send_system(other, kSysDelPeer, p_id);
            }
        }
    }
    admitted_.erase(p_id);
    // The only place, with a status gone DISCONNECTED, where what this peer
    // confirmed and taught is forgotten: a peer reported twice keeps it.
    caches_.erase(p_id);
    record("peer_disconnected", p_id);
}

void SceneMultiplayerModel::record(const char* p_name, int32_t p_id, std::vector<uint8_t> p_bytes,
                                   std::string p_node) {
    signals_.push_back(SceneSignal{p_name, p_id, std::move(p_bytes), std::move(p_node)});
}

std::vector<int32_t> SceneMultiplayerModel::ids_of(const std::string& p_signal) const {
    std::vector<int32_t> ids;
    for (const SceneSignal& signal : signals_) {
        if (signal.name == p_signal) {
            ids.push_back(signal.id);
        }
    }
    return ids;
}

size_t SceneMultiplayerModel::count_of(const std::string& p_signal) const {
    return ids_of(p_signal).size();
}

std::vector<ReceivedPacket> SceneMultiplayerModel::poll() {
    std::vector<ReceivedPacket> handed;
    update_status();
    if (last_status_ == MultiplayerPeer::CONNECTION_DISCONNECTED) {
        return handed;
    }
    driver_.peer()->_poll();
    update_status();
    // Bounded like the driver's frame, so a peer whose count never drops
    // cannot hang a test.
    for (int i = 0; i < MultiplayerDriver::kMaxPacketsPerFrame; ++i) {
        // Checked before every read because handling the previous packet may have changed the
        // status.
        if (last_status_ != MultiplayerPeer::CONNECTION_CONNECTED ||
            driver_.peer()->_get_available_packet_count() <= 0) {
            break;
        }
        ReceivedPacket packet;
        if (!driver_.read_packet(packet)) {
            break;
        }
        receive(std::move(packet), handed);
        // Handling a packet, a reply sent for instance, may change the status.
        update_status();
    }
    return handed;
}

godot::Error SceneMultiplayerModel::send_bytes(const std::vector<uint8_t>& p_bytes, int32_t p_id,
                                               MultiplayerPeer::TransferMode p_mode,
                                               int32_t p_channel) {
    // The peer's status now, as the engine reads it: a handler may send
    // while the peer's poll is still under way.
    if (p_bytes.empty() || driver_.peer() == nullptr ||
        driver_.peer()->_get_connection_status() != MultiplayerPeer::CONNECTION_CONNECTED) {
        report("Raw bytes need a connected peer and at least one byte.");
        return godot::ERR_UNCONFIGURED;
    }
    // A RAW packet is the command byte followed by the bytes: {AA} goes out as 03 AA.
    std::vector<uint8_t> packet(p_bytes.size() + 1);
    packet[0] = kCommandRaw;
    std::copy(p_bytes.begin(), p_bytes.end(), packet.begin() + 1);
    return send_command(p_id, packet, p_mode, p_channel);
}

godot::Error SceneMultiplayerModel::send_command(int32_t p_to, const std::vector<uint8_t>& p_packet,
                                                 MultiplayerPeer::TransferMode p_mode,
                                                 int32_t p_channel) {
    // A relaying client sends everything not meant for the host to the host, with the destination
    // in the RELAY header. p_to 3 becomes 07 03 03 00 00 00 followed by the packet, and such sends
    // are not checked against admitted_.
    if (relaying() && !is_host() && p_to != 1) {
        std::vector<uint8_t> wrapped = system_packet(kSysRelay, p_to);
        wrapped.insert(wrapped.end(), p_packet.begin(), p_packet.end());
        return driver_.send(1, p_mode, p_channel, wrapped);
    }
    if (p_to > 0) {
        if (admitted_.count(p_to) == 0) {
            report_not_admitted(p_to);
            return godot::ERR_BUG;
        }
        return driver_.send(p_to, p_mode, p_channel, p_packet);
    }
    // A broadcast becomes one put per admitted peer.
    const std::set<int32_t> targets = admitted_;
    // The loop walks a copy, so it does not depend on admitted_ staying unchanged while sending.
    // -p_to names the one peer left out, and the result of each send is not returned.
    for (const int32_t target : targets) {
        if (target != -p_to) {
            driver_.send(target, p_mode, p_channel, p_packet);
        }
    }
    return godot::OK;
}

godot::Error SceneMultiplayerModel::rpc(int32_t p_to, const std::string& p_node,
                                        const std::vector<uint8_t>& p_args,
                                        MultiplayerPeer::TransferMode p_mode, int32_t p_channel) {
    if (p_node.empty() || driver_.peer() == nullptr ||
        driver_.peer()->_get_connection_status() != MultiplayerPeer::CONNECTION_CONNECTED) {
        report("A remote call needs a connected peer and a node.");
        return godot::ERR_UNCONFIGURED;
    }
    if (p_to > 0 && admitted_.count(p_to) == 0) {
        report_not_admitted(p_to);
        return godot::ERR_BUG;
    }
    // A node keeps the id it was first given, and a new node takes the next number: a, b, a get 1,
    // 2, 1.
    const int32_t path_id =
        path_ids_.emplace(p_node, static_cast<int32_t>(path_ids_.size()) + 1).first->second;
    if (p_to > 0) {
        return send_rpc_to(p_to, path_id, p_node, p_args, p_mode, p_channel);
    }
    // Each peer's cache decides how the node is named to it.
    const std::set<int32_t> targets = admitted_;
    for (const int32_t target : targets) {
        if (target != -p_to) {
            send_rpc_to(target, path_id, p_node, p_args, p_mode, p_channel);
        }
    }
    return godot::OK;
}

godot::Error SceneMultiplayerModel::send_rpc_to(int32_t p_to, int32_t p_path_id,
                                                const std::string& p_node,
                                                const std::vector<uint8_t>& p_args,
                                                MultiplayerPeer::TransferMode p_mode,
                                                int32_t p_channel) {
    // operator[] creates this peer's cache on first use.
    std::map<int32_t, bool>& taught = caches_[p_to].taught;
    auto path = taught.find(p_path_id);
    if (path == taught.end()) {
        // Taught once: whether the lesson arrives is not looked at again.
        std::vector<uint8_t> simplify = command_with(kCommandSimplifyPath, p_path_id);
        simplify.insert(simplify.end(), p_node.begin(), p_node.end());
        send_command(p_to, simplify, MultiplayerPeer::TRANSFER_MODE_RELIABLE, 0);
        path = taught.emplace(p_path_id, false).first;
    }
    std::vector<uint8_t> call;
    // The call names the path by id only after this peer's CONFIRM_PATH has arrived. With path id
    // 1 and argument byte 09, it goes as 00 01 00 00 00, the path, 09 before confirmation and as
    // 08 01 00 00 00 09 after.
    if (path->second) {
        call = command_with(kCommandRemoteCall | kRemoteCallByCacheId, p_path_id);
    } else {
        call = command_with(kCommandRemoteCall, static_cast<int32_t>(p_node.size()));
        call.insert(call.end(), p_node.begin(), p_node.end());
    }
    call.insert(call.end(), p_args.begin(), p_args.end());
    return send_command(p_to, call, p_mode, p_channel);
}

void SceneMultiplayerModel::send_system(int32_t p_to, uint8_t p_command, int32_t p_id) {
    // System packets go straight to the driver: never wrapped for relay and never checked against
    // admitted_.
    driver_.send(p_to, MultiplayerPeer::TRANSFER_MODE_RELIABLE, 0, system_packet(p_command, p_id));
}

void SceneMultiplayerModel::receive(ReceivedPacket p_packet,
                                    std::vector<ReceivedPacket>& r_handed) {
    // A sender must be admitted before any of its packets count, system packets included.
    if (admitted_.count(p_packet.peer) == 0) {
        report("Condition \"!connected_peers.has(sender)\" is true");
        return;
    }
    if (p_packet.bytes.empty()) {
        report("Dropped an empty packet.");
        return;
    }
    // Only the low three bits decide; the cache-id flag 0x08 lies outside the mask.
    if ((p_packet.bytes[0] & kCommandMask) == kCommandSys) {
        receive_system(p_packet, r_handed);
        return;
    }
    hand_to_game(std::move(p_packet), r_handed);
}

void SceneMultiplayerModel::receive_system(const ReceivedPacket& p_packet,
                                           std::vector<ReceivedPacket>& r_handed) {
    if (p_packet.bytes.size() < kSysHeaderSize) {
        report("Dropped a system packet shorter than its header.");
        return;
    }
    const uint8_t command = p_packet.bytes[1];
    const int32_t id = get_le32(p_packet.bytes, 2);
    if (command == kSysAddPeer || command == kSysDelPeer) {
        // Only the host speaks for the room, and only while it relays.
        if (!relaying() || is_host() || p_packet.peer != 1) {
            report("Dropped a peer list change that did not come from a relaying host.");
            return;
        }
        // ADD_PEER and DEL_PEER reuse admit and remove, so they record the same signals as the
        // peer's own reports.
        command == kSysAddPeer ? admit(id) : remove(id);
        return;
    }
    if (command != kSysRelay || !relaying()) {
        report("Dropped system command " + std::to_string(command) + ".");
        return;
    }
    if (is_host()) {
        relay_as_host(p_packet, id, r_handed);
        return;
    }
    if (p_packet.peer != 1) {
        report("Dropped a relayed packet that did not come from the host.");
        return;
    }
    // The host wrote the original sender into the id.
    ReceivedPacket inner = p_packet;
    inner.peer = id;
    // The inner packet keeps the mode and channel it arrived with.
    inner.bytes.erase(inner.bytes.begin(), inner.bytes.begin() + kSysHeaderSize);
    hand_to_game(std::move(inner), r_handed);
}

void SceneMultiplayerModel::relay_as_host(const ReceivedPacket& p_packet, int32_t p_destination,
                                          std::vector<ReceivedPacket>& r_handed) {
    const int32_t source = p_packet.peer;
    // A destination of 0 or below is a broadcast and needs no admitted check.
    if (p_destination > 0 && admitted_.count(p_destination) == 0) {
        report("Dropped a relay to peer " + std::to_string(p_destination) +
               ", which is not connected.");
        return;
    }
    // The receiver learns the sender from the id.
    std::vector<uint8_t> forwarded = system_packet(kSysRelay, source);
    forwarded.insert(forwarded.end(), p_packet.bytes.begin() + kSysHeaderSize,
                     p_packet.bytes.end());
    if (p_destination > 0) {
        driver_.send(p_destination, p_packet.mode, p_packet.channel, forwarded);
        return;
    }
    const std::set<int32_t> targets = admitted_;
    // Client 2 broadcasting to a host with clients 2 and 3 admitted reaches 3 with header id 2; 2
    // is skipped as the source.
    for (const int32_t target : targets) {
        if (target != source && target != -p_destination) {
            driver_.send(target, p_packet.mode, p_packet.channel, forwarded);
        }
    }
    // The engine's host also handles what is broadcast or sent to all but peer 1.
    if (p_destination == 0 || p_destination == -1) {
        // The copy keeps peer as the original source, so the host's game sees the client as the
        // sender.
        ReceivedPacket inner = p_packet;
        inner.bytes.assign(p_packet.bytes.begin() + kSysHeaderSize, p_packet.bytes.end());
        hand_to_game(std::move(inner), r_handed);
    }
}

void SceneMultiplayerModel::hand_to_game(ReceivedPacket p_packet,
                                         std::vector<ReceivedPacket>& r_handed) {
    // A RELAY's inner bytes may be empty or another system packet, which this catches.
    if (p_packet.bytes.empty() || (p_packet.bytes[0] & kCommandMask) == kCommandSys) {
        report("Dropped a relayed packet that was empty or a system command.");
        return;
    }
    switch (p_packet.bytes[0] & kCommandMask) {
        case kCommandRaw:
            record("peer_packet", p_packet.peer,
                   std::vector<uint8_t>(p_packet.bytes.begin() + 1, p_packet.bytes.end()));
            break;
        case kCommandRemoteCall:
            receive_remote_call(p_packet);
            break;
        case kCommandSimplifyPath:
            receive_simplify_path(p_packet);
            break;
        case kCommandConfirmPath:
            receive_confirm_path(p_packet);
            break;
        default:
            break;
    }
    // Every non-system packet is handed over, including path cache packets and commands 4 to 6,
    // which record nothing.
    r_handed.push_back(std::move(p_packet));
}

void SceneMultiplayerModel::receive_simplify_path(const ReceivedPacket& p_packet) {
    if (p_packet.bytes.size() < kCommandWithValueSize) {
        report("Dropped a path simplification shorter than its header.");
        return;
    }
    const int32_t id = get_le32(p_packet.bytes, 1);
    // The path runs from byte 5 to the end and may be empty.
    std::string path(p_packet.bytes.begin() + kCommandWithValueSize, p_packet.bytes.end());
    // A repeated id from the same peer keeps the first path and sends no confirmation.
    if (!caches_[p_packet.peer].learned.emplace(id, std::move(path)).second) {
        report("Duplicate remote cache ID " + std::to_string(id) + " for peer " +
               std::to_string(p_packet.peer));
        return;
    }
    // Sent through send_command, so a relaying client's confirmation to another client goes via
    // the host.
    send_command(p_packet.peer, command_with(kCommandConfirmPath, id),
                 MultiplayerPeer::TRANSFER_MODE_RELIABLE, 0);
}

void SceneMultiplayerModel::receive_confirm_path(const ReceivedPacket& p_packet) {
    if (p_packet.bytes.size() < kCommandWithValueSize) {
        report("Dropped a path confirmation shorter than its header.");
        return;
    }
    const int32_t id = get_le32(p_packet.bytes, 1);
    // find rather than operator[], so a stray confirmation creates no cache.
    const auto cache = caches_.find(p_packet.peer);
    if (cache != caches_.end()) {
        const auto path = cache->second.taught.find(id);
        if (path != cache->second.taught.end()) {
            path->second = true;
            return;
        }
    }
    report("Dropped a confirmation of path " + std::to_string(id) +
           ", which was never sent to peer " + std::to_string(p_packet.peer) + ".");
}

void SceneMultiplayerModel::receive_remote_call(const ReceivedPacket& p_packet) {
    const std::vector<uint8_t>& bytes = p_packet.bytes;
    if (bytes.size() < kCommandWithValueSize) {
        report("Dropped a remote call shorter than its header.");
        return;
    }
    const int32_t value = get_le32(bytes, 1);
    size_t args_at = kCommandWithValueSize;
    std::string node;
    if ((bytes[0] & kRemoteCallByCacheId) != 0) {
        const auto cache = caches_.find(p_packet.peer);
        const bool known = cache != caches_.end() && cache->second.learned.count(value) != 0;
        if (!known) {
            report("ID " + std::to_string(value) + " not found in cache of peer " +
                   std::to_string(p_packet.peer));
            report("Invalid packet received. Requested node was not found.");
            return;
        }
        node = cache->second.learned.at(value);
    } else {
        // Here the value is the path length, which must fit what follows. With 8 bytes and args_at
        // 5, a length of 3 takes the rest and leaves no arguments, while 4 is dropped. The
        // subtraction cannot wrap because size is at least 5.
        if (value <= 0 || static_cast<size_t>(value) > bytes.size() - args_at) {
            report("Dropped a remote call whose path does not fit it.");
            return;
        }
        node.assign(bytes.begin() + static_cast<std::ptrdiff_t>(args_at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(args_at) + value);
        args_at += static_cast<size_t>(value);
    }
    // Whatever follows the path or id, possibly nothing, is recorded as the arguments.
    record("rpc", p_packet.peer,
           std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(args_at), bytes.end()),
           std::move(node));
}

}  // namespace godot_standin
