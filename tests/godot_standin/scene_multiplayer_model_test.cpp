#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdextension_interface.h>
#include <godot_cpp/classes/multiplayer_peer_extension.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/godot.hpp>
#include <godot_standin/engine_host.hpp>
#include <godot_standin/scene_multiplayer_model.hpp>

namespace {

using godot::MultiplayerPeer;
using godot_standin::SceneMultiplayerModel;
using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

class EngineStylePeer;

// One packet as put: the sender's id, the target it was put to, and its bytes. The same record is
// queued in the target's inbox.
struct Put {
    int32_t from;
    int32_t to;
    Bytes bytes;
};

// A peer in the engine's own server/client style: the server reports every
// client, a client reports only the server and reaches nobody else, and the
// server relays for them. Every put is recorded in `puts`.
class EngineStylePeer : public godot::MultiplayerPeerExtension {
    GDCLASS(EngineStylePeer, godot::MultiplayerPeerExtension)

public:
    // Pops the front of the inbox into `current`, so the returned pointer stays valid until the
    // next call. Callers must first see a nonzero available count, because the inbox must not be
    // empty here.
    godot::Error _get_packet(const uint8_t** r_buffer, int32_t* r_size) override {
        current = inbox.front();
        inbox.pop_front();
        *r_buffer = current.bytes.data();
        *r_size = static_cast<int32_t>(current.bytes.size());
        return godot::OK;
    }
    godot::Error _put_packet(const uint8_t* p_buffer, int32_t p_size) override {
        // A client may put only to the server. For example, client 2 targeting 3 gets
        // ERR_INVALID_PARAMETER and nothing is recorded.
        if (id != 1 && target != 1) {
            return godot::ERR_INVALID_PARAMETER;
        }
        puts->push_back({id, target, Bytes(p_buffer, p_buffer + p_size)});
        // Delivery is immediate. The receiving model reads the packet at its next poll.
        peers->at(target)->inbox.push_back(puts->back());
        return godot::OK;
    }
    int32_t _get_available_packet_count() const override { return int32_t(inbox.size()); }
    int32_t _get_max_packet_size() const override { return 1 << 24; }
    int32_t _get_packet_channel() const override { return 0; }
    TransferMode _get_packet_mode() const override { return TRANSFER_MODE_RELIABLE; }
    void _set_transfer_channel(int32_t) override {}
    int32_t _get_transfer_channel() const override { return 0; }
    void _set_transfer_mode(TransferMode) override {}
    TransferMode _get_transfer_mode() const override { return TRANSFER_MODE_RELIABLE; }
    void _set_target_peer(int32_t p_peer) override { target = p_peer; }
    // The sender of the packet the next _get_packet returns, or 0 when nothing is queued.
    int32_t _get_packet_peer() const override { return inbox.empty() ? 0 : inbox.front().from; }
    bool _is_server() const override { return id == 1; }
    void _poll() override {
        // exchange empties `news` before emitting. News queued by a signal's handler therefore
        // waits for the following _poll instead of joining this loop.
        for (const auto& [signal, peer] : std::exchange(news, {})) {
            emit_signal(signal, peer);
        }
    }
    void _close() override {}
    void _disconnect_peer(int32_t, bool) override {}
    int32_t _get_unique_id() const override { return id; }
    bool _is_server_relay_supported() const override { return true; }
    ConnectionStatus _get_connection_status() const override { return status; }

    int32_t id = 0;
    // Shared by every seat through the fixture, so a put can reach its target's inbox.
    std::map<int32_t, EngineStylePeer*>* peers = nullptr;
    std::vector<Put>* puts = nullptr;
    ConnectionStatus status = CONNECTION_CONNECTING;
    int32_t target = 0;
    std::deque<Put> inbox;  // `to` unused
    Put current;
    // Each entry is a signal name and the peer id it is emitted with.
    std::vector<std::pair<const char*, int32_t>> news;  // emitted at the next _poll

protected:
    static void _bind_methods() {}
};

// Registers EngineStylePeer at scene level so the host can instantiate it by class name. SetUp
// loads this as the test library.
GDExtensionBool engine_style_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                          GDExtensionClassLibraryPtr p_library,
                                          GDExtensionInitialization* r_initialization) {
    godot::GDExtensionBinding::InitObject init(p_get_proc_address, p_library, r_initialization);
    init.register_initializer([](godot::ModuleInitializationLevel p_level) {
        if (p_level == godot::MODULE_INITIALIZATION_LEVEL_SCENE) {
            godot::ClassDB::register_class<EngineStylePeer>();
        }
    });
    init.register_terminator([](godot::ModuleInitializationLevel) {});
    init.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
    return init.init();
}

class EngineStyleRoom : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.load(&engine_style_library_init)); }

    // The server and clients 2 and 3, joined in that order, each behind a model.
    void seat_three(bool p_server_relay) {
        // Each seat gets its own model, and relay is set on the model before the peer is assigned
        // to it.
        for (const int32_t id : {1, 2, 3}) {
            auto* peer = host.instantiate_as<EngineStylePeer>("EngineStylePeer");
            peer->id = id;
            peer->peers = &peers;
            peer->puts = &puts;
            peers[id] = peer;
            models[id].set_server_relay(p_server_relay);
            ASSERT_TRUE(models[id].assign(peer));
        }
        // Both ends of each link are told: the client hears of server 1, and the server hears of
        // the client. The server's own status turns connected only after both clients.
        for (const int32_t client : {2, 3}) {
            peer(client)->status = MultiplayerPeer::CONNECTION_CONNECTED;
            peer(client)->news.push_back({"peer_connected", 1});
            peer(1)->news.push_back({"peer_connected", client});
        }
        peer(1)->status = MultiplayerPeer::CONNECTION_CONNECTED;
        poll_all();
    }

    void poll_all() {
        // Models are polled in id order, so a packet put during one model's poll may be read only
        // in a later round. The extra rounds let relays and path cache confirmations reach their
        // targets before a test checks.
        for (int round = 0; round < 3; ++round) {
            for (auto& [id, model] : models) {
                model.poll();
            }
        }
    }

    EngineStylePeer* peer(int32_t id) { return peers.at(id); }
    // Bytes of every recorded put from `from` with target `to`, in the order they were put.
    std::vector<Bytes> puts_between(int32_t from, int32_t to) const {
        std::vector<Bytes> found;
        for (const Put& put : puts) {
            if (put.from == from && put.to == to) {
                found.push_back(put.bytes);
            }
        }
        return found;
    }

    godot_standin::EngineHost host;
    std::map<int32_t, EngineStylePeer*> peers;
    std::vector<Put> puts;
    std::map<int32_t, SceneMultiplayerModel> models;
};

TEST_F(EngineStyleRoom, TheHostTellsEachClientOfTheOthersAndRelaysBetweenThem) {
    seat_three(true);
    // Clients hear of each other only through the host's ADD_PEER.
    EXPECT_THAT(models[1].ids_of("peer_connected"), ElementsAre(2, 3));
    EXPECT_THAT(models[2].ids_of("peer_connected"), ElementsAre(1, 3));
    EXPECT_THAT(models[3].ids_of("peer_connected"), ElementsAre(1, 2));
    EXPECT_EQ(models[1].count_of("connected_to_server"), 0u);
    EXPECT_EQ(models[2].signals().front().name, "connected_to_server");
    // The host sends each client one packet naming the other client. {7,1,3,0,0,0} to client 2
    // carries id 3 as 3,0,0,0, and the packet to client 3 carries 2.
    EXPECT_THAT(puts_between(1, 2), ElementsAre(Bytes{7, 1, 3, 0, 0, 0}));
    EXPECT_THAT(puts_between(1, 3), ElementsAre(Bytes{7, 1, 2, 0, 0, 0}));

    struct RawCase {
        int32_t from;
        int32_t to;
        std::vector<int32_t> receivers;
    };
    // A target of 0 reaches every other seat, so 3 to 0 lands at 1 and 2. A packet from 2 to 3
    // crosses the host without surfacing there as peer_packet.
    const RawCase cases[] = {{2, 3, {3}}, {3, 0, {1, 2}}, {1, 2, {2}}, {2, 1, {1}}};
    for (const RawCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        for (auto& [id, model] : models) {
            model.clear_signals();
        }
        // The payload names its sender and target, e.g. {0xA2, 3, 0xFF} for 2 to 3, so a misrouted
        // packet shows in the comparison.
        const Bytes payload = {uint8_t(0xA0 + c.from), uint8_t(c.to), 0xFF};
        ASSERT_EQ(models[c.from].send_bytes(payload, c.to), godot::OK);
        poll_all();
        for (auto& [id, model] : models) {
            const bool receives =
                std::find(c.receivers.begin(), c.receivers.end(), id) != c.receivers.end();
            ASSERT_EQ(model.signals().size(), receives ? 1u : 0u) << "peer " << id;
            if (receives) {
                EXPECT_EQ(model.signals()[0].name, "peer_packet");
                EXPECT_EQ(model.signals()[0].id, c.from);
                EXPECT_EQ(model.signals()[0].bytes, payload);
            }
        }
    }
    // The first case on the wire: wrapped for the host, rewritten to name its source.
    EXPECT_EQ(puts_between(2, 1).at(0), (Bytes{7, 3, 3, 0, 0, 0, 3, 0xA2, 3, 0xFF}));
    // The relayed copy differs from the wrapped one only in the id after 7,3: target 3 becomes
    // source 2.
    EXPECT_EQ(puts_between(1, 3).at(1), (Bytes{7, 3, 2, 0, 0, 0, 3, 0xA2, 3, 0xFF}));

    // Remote calls between clients go through the host, path cache and all.
    ASSERT_EQ(models[2].rpc(3, "/n", {0x01}), godot::OK);
    // This poll lets client 3's confirmation of "/n" travel back through the host, so the second
    // call names the node by id 1 alone.
    poll_all();
    ASSERT_EQ(models[2].rpc(3, "/n", {0x02}), godot::OK);
    EXPECT_EQ(puts_between(2, 1).back(), (Bytes{7, 3, 3, 0, 0, 0, 8, 1, 0, 0, 0, 0x02}));
    poll_all();
    EXPECT_EQ(models[3].count_of("rpc"), 2u);

    // Client 3 leaves: the host tells client 2, and client 3 sees its server go.
    peer(3)->status = MultiplayerPeer::CONNECTION_DISCONNECTED;
    // The host learns of the leave from its own peer. Client 3 learns only from its status, which
    // makes its model report server_disconnected and drop every admitted peer.
    peer(1)->news.push_back({"peer_disconnected", 3});
    poll_all();
    // This is the host's notice to client 2 that peer 3 left.
    EXPECT_THAT(puts_between(1, 2).back(), ElementsAre(7, 2, 3, 0, 0, 0));
    EXPECT_THAT(models[2].ids_of("peer_disconnected"), ElementsAre(3));
    EXPECT_EQ(models[3].signals().back().name, "server_disconnected");
    EXPECT_TRUE(models[3].admitted().empty());
    EXPECT_TRUE(host.errors().empty());
}

TEST_F(EngineStyleRoom, WithoutServerRelayAClientKnowsOnlyTheServer) {
    seat_three(false);
    EXPECT_THAT(models[2].ids_of("peer_connected"), ElementsAre(1));
    // Without relay, client 2's model refuses to send toward peer 3, and the host sent no peer
    // list at all.
    EXPECT_EQ(models[2].send_bytes({1}, 3), godot::ERR_BUG);
    EXPECT_TRUE(puts_between(1, 2).empty());
}

TEST_F(EngineStyleRoom, PacketsFromStrangersAndForgedPeerListsAreDropped) {
    seat_three(true);
    // Three faults, each raising one error: sender 9 was never reported, this system packet has
    // three bytes where the header takes six, and client 3 sends a peer list although only the
    // host may.
    peer(1)->inbox.push_back({9, 1, {3, 1}});
    peer(1)->inbox.push_back({2, 1, {7, 1, 3}});           // shorter than a system header
    peer(2)->inbox.push_back({3, 2, {7, 1, 9, 0, 0, 0}});  // only the host speaks for the room
    poll_all();
    EXPECT_EQ(host.errors().size(), 3u);
    EXPECT_EQ(models[1].count_of("peer_packet"), 0u);
    // The forged ADD_PEER of 9 admitted nobody.
    EXPECT_EQ(models[2].admitted().count(9), 0u);
}

// "/root/Game" as a path cache packet carries it.
Bytes with_game_path(Bytes p_head) {
    const std::string path = "/root/Game";
    p_head.insert(p_head.end(), path.begin(), path.end());
    return p_head;
}

std::vector<std::string> error_texts(const godot_standin::EngineHost& p_host) {
    std::vector<std::string> texts;
    for (const godot_standin::EngineError& error : p_host.errors()) {
        texts.push_back(error.message);
    }
    return texts;
}

TEST_F(EngineStyleRoom, RemoteCallsNameTheFullPathUntilEachPeerConfirmedItsId) {
    seat_three(false);
    // A target of 0 reaches both clients, and -3 reaches every client but 3. Client 2 therefore
    // gets both calls and client 3 only the first.
    ASSERT_EQ(models[1].rpc(0, "/root/Game", {0xAA}), godot::OK);
    ASSERT_EQ(models[1].rpc(-3, "/root/Game", {0xBB}), godot::OK);
    const Bytes simplify = with_game_path({1, 1, 0, 0, 0});
    const Bytes by_path = with_game_path({0, 10, 0, 0, 0});
    auto call = [](Bytes p_head, uint8_t p_arg) {
        p_head.push_back(p_arg);
        return p_head;
    };
    // The first put to each client teaches it the path's id. Until a confirmation comes back, each
    // call still carries the full path, followed by its argument.
    EXPECT_THAT(puts_between(1, 2),
                ElementsAre(simplify, call(by_path, 0xAA), call(by_path, 0xBB)));
    EXPECT_THAT(puts_between(1, 3), ElementsAre(simplify, call(by_path, 0xAA)));
    poll_all();
    // Client 2 confirms id 1 with {2,1,0,0,0} and runs both calls; the last one carries 0xBB from
    // the host.
    EXPECT_THAT(puts_between(2, 1), ElementsAre(Bytes{2, 1, 0, 0, 0}));
    ASSERT_EQ(models[2].count_of("rpc"), 2u);
    EXPECT_EQ(models[2].signals().back().id, 1);
    EXPECT_EQ(models[2].signals().back().node, "/root/Game");
    EXPECT_EQ(models[2].signals().back().bytes, Bytes{0xBB});

    // Confirmed: by id alone, and a new path takes the next id.
    ASSERT_EQ(models[1].rpc(2, "/root/Game", {0xCC}), godot::OK);
    ASSERT_EQ(models[1].rpc(2, "/root/Other", {}), godot::OK);
    // Now confirmed by client 2, the call carries only 8 and id 1. /root/Other is taught next,
    // with id 2.
    EXPECT_EQ(puts_between(1, 2).at(3), (Bytes{8, 1, 0, 0, 0, 0xCC}));
    EXPECT_EQ(puts_between(1, 2).at(4).at(1), 2);
    poll_all();
    EXPECT_EQ(models[2].signals().back().node, "/root/Other");
    EXPECT_EQ(models[2].signals().at(models[2].signals().size() - 2).node, "/root/Game");
    // 7 is no seat, so the call fails with ERR_BUG and exactly one engine error.
    EXPECT_EQ(models[1].rpc(7, "/root/Game", {}), godot::ERR_BUG);
    EXPECT_EQ(host.errors().size(), 1u);
}

TEST_F(EngineStyleRoom, PathCachePacketsTheEngineRefuses) {
    struct Row {
        const char* name;
        std::vector<Put> to_host;
        std::vector<std::string> errors;
        size_t calls;
    };
    // Each row feeds its puts to the host and expects exactly these engine errors, in order, and
    // this many rpc signals.
    const Row rows[] = {
        {"an id never taught",
         {{2, 1, {8, 7, 0, 0, 0, 0x01}}},
         {"ID 7 not found in cache of peer 2",
          "Invalid packet received. Requested node was not found."},
         0},
        {"an id taught twice",
         {{2, 1, with_game_path({1, 3, 0, 0, 0})},
          {2, 1, {1, 3, 0, 0, 0, '/'}},
          {2, 1, {8, 3, 0, 0, 0}}},
         {"Duplicate remote cache ID 3 for peer 2"},
         1},
        {"another peer's id",
         {{2, 1, {1, 4, 0, 0, 0, '/'}}, {3, 1, {8, 4, 0, 0, 0}}},
         {"ID 4 not found in cache of peer 3",
          "Invalid packet received. Requested node was not found."},
         0},
        {"a stranger",
         {{9, 1, {1, 1, 0, 0, 0, '/'}}},
         {"Condition \"!connected_peers.has(sender)\" is true"},
         0},
    };
    seat_three(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Models and their caches carry over between rows, so each row uses ids and senders that
        // earlier rows leave untouched.
        host.clear_errors();
        models[1].clear_signals();
        puts.clear();
        for (const Put& put : row.to_host) {
            peer(1)->inbox.push_back(put);
        }
        // The host alone: its confirmations answer lessons the clients never gave.
        models[1].poll();
        EXPECT_EQ(error_texts(host), row.errors);
        EXPECT_EQ(models[1].count_of("rpc"), row.calls);
        if (row.calls == 1) {
            // The first lesson stands, and only it is confirmed.
            EXPECT_EQ(models[1].signals().back().node, "/root/Game");
            EXPECT_THAT(puts_between(1, 2), ElementsAre(Bytes{2, 3, 0, 0, 0}));
        }
    }
}

TEST_F(EngineStyleRoom, APeersCacheLastsUntilItIsReportedGone) {
    seat_three(false);
    // Each round clears the record first, so only this round's calls in both directions are
    // checked.
    const auto call_both_ways = [&] {
        puts.clear();
        ASSERT_EQ(models[1].rpc(2, "/root/Game", {}), godot::OK);
        ASSERT_EQ(models[2].rpc(1, "/root/Game", {}), godot::OK);
        poll_all();
    };
    call_both_ways();
    // Reported again without leaving first: the engine keeps everything.
    peer(1)->news.push_back({"peer_connected", 2});
    poll_all();
    call_both_ways();
    // Both sides call by id alone, so the repeated report dropped neither cache.
    EXPECT_THAT(puts_between(1, 2), ElementsAre(Bytes{8, 1, 0, 0, 0}));
    EXPECT_THAT(puts_between(2, 1), ElementsAre(Bytes{8, 1, 0, 0, 0}));
    EXPECT_TRUE(host.errors().empty());

    // Gone and back for the host only: it teaches again, the client refuses
    // the lesson, and the host refuses the id the client still uses.
    peer(1)->news.push_back({"peer_disconnected", 2});
    peer(1)->news.push_back({"peer_connected", 2});
    poll_all();
    call_both_ways();
    // The host forgot its lesson to client 2, so it teaches /root/Game again as id 1. It then
    // calls by full path, because that lesson is never confirmed.
    EXPECT_THAT(puts_between(1, 2),
                ElementsAre(with_game_path({1, 1, 0, 0, 0}), with_game_path({0, 10, 0, 0, 0})));
    EXPECT_THAT(error_texts(host),
                ElementsAre("ID 1 not found in cache of peer 2",
                            "Invalid packet received. Requested node was not found.",
                            "Duplicate remote cache ID 1 for peer 1"));

    // A session that ended forgets everything, and numbers paths anew.
    peer(2)->status = MultiplayerPeer::CONNECTION_DISCONNECTED;
    // Client 2's own status dropping ends its session. Its connection and fresh news then bring it
    // back.
    poll_all();
    peer(2)->status = MultiplayerPeer::CONNECTION_CONNECTED;
    peer(2)->news.push_back({"peer_connected", 1});
    poll_all();
    puts.clear();
    ASSERT_EQ(models[2].rpc(1, "/root/Other", {}), godot::OK);
    // Client 2's first path in the new session takes id 1, even though /root/Game held id 1 in the
    // session before.
    EXPECT_EQ(puts_between(2, 1).at(0).at(1), 1);
}

}  // namespace
