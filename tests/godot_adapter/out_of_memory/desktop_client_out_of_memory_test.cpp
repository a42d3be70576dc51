// Every way the engine or a script enters a desktop client node, taken while
// memory runs out: nothing may unwind into the engine (one through the
// destructor would end the game), what the call returns says that it failed,
// and once memory is back the node delivers what was queued, attaches and
// sends as before. Nothing here catches: an escaping exception fails the test.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/string.hpp>

#include "godot_adapter/godot_string_conversion.hpp"
#include "godot_adapter/qop_desktop_client.hpp"
#include "support/allocation_seam.hpp"
#include "support/desktop_client_node_host.hpp"
#include "support/scripted_desktop.hpp"
#include "support/test_waits.hpp"

namespace qop::godot_adapter::testing {
namespace {

using qop::desktop::fakes::ScriptedDesktop;
using qop::test::wait_until;

constexpr int64_t kAppId = 4242;

// The codes of the sdk_error emissions so far.
std::vector<std::string> error_codes(const DesktopClientNodeHost& host) {
    std::vector<std::string> codes;
    for (const std::vector<godot::Variant>& arguments : host.emitted("sdk_error")) {
        codes.push_back(text_at(arguments.at(0), "code"));
    }
    return codes;
}

struct AttachedNode {
    // Attached, with one refused command's error queued and not yet polled.
    ::testing::AssertionResult attach() {
        if (!host.loaded()) {
            return ::testing::AssertionFailure() << "the library did not load";
        }
        host.engine().set_executable_path("/games/demo/demo.x86_64");
        node = static_cast<QOPDesktopClient*>(host.new_node(desktop->make_platform()));
        node->configure(kAppId, godot::String("prod"), true, true, godot::String(),
                        godot::String());
        if (!node->attach() || !wait_until([&] { return node->get_is_attached(); })) {
            return ::testing::AssertionFailure() << "the node did not attach";
        }
        node->poll_events();
        host.engine().clear_emissions();
        // The desktop offers no share capability: refused, and its error queued.
        node->send_command(QOPDesktopClient::COMMAND_REQUEST_DESKTOP_SHARE,
                           QOPDesktopClient::CAPABILITY_SHARE, godot::String(),
                           godot::PackedByteArray());
        return ::testing::AssertionSuccess();
    }

    // With memory back: the error queued before is delivered, and the node
    // attaches with the configuration it had and completes a command.
    void expect_still_works() {
        if (node == nullptr) {
            // Freed: the worker was stopped and the pipe closed.
            EXPECT_FALSE(desktop->is_connected());
            return;
        }
        node->poll_events();
        const std::vector<std::string> codes = error_codes(host);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "DESKTOP_SESSION_CAPABILITY_MISSING"), 1);
        ASSERT_TRUE(node->attach());
        ASSERT_TRUE(wait_until([&] { return node->get_is_attached(); }));
        EXPECT_EQ(static_cast<int64_t>(desktop->attach_requests().back().app_id()), kAppId);
        const std::string request_id = to_std_string(node->ping_desktop_session());
        ASSERT_FALSE(request_id.empty());
        EXPECT_TRUE(wait_until([&] {
            node->poll_events();
            for (const std::vector<godot::Variant>& arguments : host.emitted("command_completed")) {
                if (utf8_of(arguments.at(0)) == request_id) {
                    return true;
                }
            }
            return false;
        }));
    }

    std::shared_ptr<ScriptedDesktop> desktop = ScriptedDesktop::create();
    DesktopClientNodeHost host;
    QOPDesktopClient* node = nullptr;
};

// Checked while memory fails, so made before it does.
struct Arguments {
    godot::String environment = godot::String("preview");
    godot::String endpoint = godot::String("another-pipe");
    godot::String launch_command = godot::String("desktop.exe --quiet");
    godot::String json = godot::String("{\"slot\":1}");
    godot::PackedByteArray bytes;
    godot::String key = godot::String("first-win");
    godot::String event_id = godot::String("event-1");
    godot::String source = godot::String("match");
};

struct Row {
    const char* name;
    // Whether a lone failure inside it reaches the script as sdk_error.
    bool reports;
    // Runs while memory fails: whether the result is one a game may take from
    // a failed call (checked without needing memory).
    std::function<bool(AttachedNode&, const Arguments&)> call;
};

// The sdk_error a failure inside the node reports.
void expect_failure_report(const DesktopClientNodeHost& host, const char* method) {
    const std::vector<std::vector<godot::Variant>> errors = host.emitted("sdk_error");
    ASSERT_EQ(errors.size(), 1u);
    const godot::Dictionary error = errors[0].at(0);
    EXPECT_EQ(text_at(error, "code"), "SDK_INTERNAL_ERROR");
    EXPECT_EQ(text_at(error, "message"),
              std::string("QOPDesktopClient.") + method + " failed: std::bad_alloc");
    EXPECT_EQ(text_at(error, "category"), "runtime");
    EXPECT_EQ(value_at(error, "retryable"), godot::Variant(true));
}

TEST(DesktopClientOutOfMemory, NoEntryLetsAnExceptionIntoTheEngine) {
    const Arguments a;
    const std::vector<Row> rows = {
        {"configure", true,
         [](AttachedNode& r, const Arguments& a) {
             r.node->configure(7, a.environment, false, false, a.endpoint, a.launch_command);
             return true;
         }},
        {"attach", true, [](AttachedNode& r, const Arguments&) { return !r.node->attach(); }},
        {"disconnect_desktop", false,
         [](AttachedNode& r, const Arguments&) {
             // The session stops even when there is no memory to announce it.
             r.node->disconnect_desktop();
             return r.node->get_connection_state() == QOPDesktopClient::DISCONNECTED;
         }},
        {"send_command", true,
         [](AttachedNode& r, const Arguments& a) {
             return r.node
                 ->send_command(QOPDesktopClient::COMMAND_LEADERBOARD_FORWARD, 0, a.json, a.bytes)
                 .is_empty();
         }},
        {"ping_desktop_session", true,
         [](AttachedNode& r, const Arguments&) {
             return r.node->ping_desktop_session().is_empty();
         }},
        {"get_desktop_capabilities", true,
         [](AttachedNode& r, const Arguments&) {
             return r.node->get_desktop_capabilities().is_empty();
         }},
        {"unlock_achievement", true,
         [](AttachedNode& r, const Arguments& a) {
             return r.node->unlock_achievement(a.key, a.event_id, 0, 0).is_empty();
         }},
        {"report_achievement_progress", true,
         [](AttachedNode& r, const Arguments& a) {
             return r.node->report_achievement_progress(a.key, 0.5, a.source, a.event_id, 0, 0)
                 .is_empty();
         }},
        {"clear_achievements", true,
         [](AttachedNode& r, const Arguments&) {
             return r.node->clear_achievements(5).is_empty();
         }},
        {"get_is_attached", false,
         [](AttachedNode& r, const Arguments&) {
             r.node->get_is_attached();
             return true;
         }},
        {"get_connection_state", false,
         [](AttachedNode& r, const Arguments&) {
             r.node->get_connection_state();
             return true;
         }},
        {"get_current_session", false,
         [](AttachedNode& r, const Arguments&) {
             return r.node->get_current_session().is_empty();
         }},
        {"get_capabilities", false,
         [](AttachedNode& r, const Arguments&) { return r.node->get_capabilities().is_empty(); }},
        {"supports_capability", false,
         [](AttachedNode& r, const Arguments&) {
             r.node->supports_capability(QOPDesktopClient::CAPABILITY_ACHIEVEMENTS);
             return true;
         }},
        {"get_sdk_version", false,
         [](AttachedNode& r, const Arguments&) { return r.node->get_sdk_version().is_empty(); }},
        {"poll_events", true,
         [](AttachedNode& r, const Arguments&) {
             r.node->poll_events();
             return true;
         }},
        {"_exit_tree", false,
         [](AttachedNode& r, const Arguments&) {
             r.node->_exit_tree();
             return r.node->get_connection_state() == QOPDesktopClient::DISCONNECTED;
         }},
        {"the destructor", false,
         [](AttachedNode& r, const Arguments&) {
             r.host.free_node(r.node);
             r.node = nullptr;
             return true;
         }},
    };
    for (const Row& row : rows) {
        for (const bool lone_failure : {false, true}) {
            SCOPED_TRACE(std::string(row.name) +
                         (lone_failure ? ": one allocation fails" : ": every allocation fails"));
            AttachedNode attached;
            ASSERT_TRUE(attached.attach());
            bool result_says_failed = false;
            if (lone_failure) {
                qop::test::FailingNextAllocation failing;
                result_says_failed = row.call(attached, a);
            } else {
                qop::test::FailingAllocations failing;
                result_says_failed = row.call(attached, a);
            }
            EXPECT_TRUE(result_says_failed);
            if (lone_failure && row.reports) {
                expect_failure_report(attached.host, row.name);
            } else {
                EXPECT_TRUE(attached.host.emitted("sdk_error").empty());
            }
            attached.expect_still_works();
        }
    }
}

TEST(DesktopClientOutOfMemory, EventsLeftUnemittedComeFirstAtTheNextPoll) {
    AttachedNode attached;
    ASSERT_TRUE(attached.attach());
    // Behind the refused command's error: STOPPING, then DISCONNECTED.
    attached.node->disconnect_desktop();
    // Memory runs out inside the first signal's handler.
    std::optional<qop::test::FailingAllocations> failing;
    attached.host.engine().connect(attached.node, "sdk_error",
                                   [&](const std::vector<godot::Variant>&) {
                                       if (!failing.has_value()) {
                                           failing.emplace();
                                       }
                                   });
    attached.node->poll_events();
    failing.reset();
    EXPECT_EQ(attached.host.emitted_names(), std::vector<std::string>{"sdk_error"});

    attached.node->poll_events();
    EXPECT_EQ(attached.host.emitted_names(),
              (std::vector<std::string>{"sdk_error", "connection_state_changed",
                                        "connection_state_changed"}));
    const std::vector<std::vector<godot::Variant>> states =
        attached.host.emitted("connection_state_changed");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].at(0), godot::Variant(int64_t{QOPDesktopClient::STOPPING}));
    EXPECT_EQ(states[1].at(0), godot::Variant(int64_t{QOPDesktopClient::DISCONNECTED}));
}

}  // namespace
}  // namespace qop::godot_adapter::testing
