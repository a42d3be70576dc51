/*
 * Turns script calls that send commands to the desktop session into submissions on the session
 * client. Each public entry runs under call_guarded with a failure_reporter that yields an empty
 * String, checks script input first, and then goes through submit_desktop_command, which returns
 * the request id the session client hands back. An empty String therefore means no command went
 * out: no session client, input refused at once as an INVALID_INPUT sdk_error, a refusal queued by
 * the session client, or an internal failure.
 */
#include "godot_adapter/qop_desktop_client.hpp"

#include <cmath>
#include <utility>

#include "desktop/desktop_session_client.hpp"
#include "godot_adapter/achievement_payloads.hpp"
#include "godot_adapter/desktop_session_dictionaries.hpp"
#include "godot_adapter/engine_call_guard.hpp"
#include "godot_adapter/godot_string_conversion.hpp"

namespace qop::godot_adapter {
namespace {

// Passed as the capability field of commands gated by no capability, such as ping and the
// capability query.
constexpr std::uint32_t kNoCapability = 0;

// Copies the engine array's bytes into a vector of the same length for submit_desktop_command,
// which takes its arguments by value and moves them on.
std::vector<std::uint8_t> to_byte_vector(const godot::PackedByteArray& bytes) {
    const std::uint8_t* const first = bytes.ptr();
    return std::vector<std::uint8_t>(first, first + bytes.size());
}

}  // namespace

godot::String QOPDesktopClient::submit_desktop_command(std::uint32_t command,
                                                       std::uint32_t capability_field_number,
                                                       std::string string_value,
                                                       std::string content_json,
                                                       std::vector<std::uint8_t> content_bytes) {
    // Without a session client there is no session to send to.
    if (session_client_ == nullptr) {
        return godot::String();
    }
    // An empty id means refused; the session client has queued the reason as
    // an error event for the next poll_events.
    const std::string request_id =
        session_client_->submit_command(command, capability_field_number, std::move(string_value),
                                        std::move(content_json), std::move(content_bytes));
    // CommandResult carries a request_id, so this id is what a script can match a later result
    // against.
    return to_godot_string(request_id);
}

// GCC 12 at -O2 reports a false "maybe uninitialized" inside the engine
// Variant's std::variant storage when this emission is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void QOPDesktopClient::emit_invalid_input(const char* message) {
    // Unlike refusals from the session client, this error is emitted during the call itself, so a
    // handler runs before the entry returns its empty String.
    emit_signal("sdk_error", invalid_input_to_dictionary(message));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool QOPDesktopClient::check_achievement_key(const godot::String& achievement_key) {
    // strip_edges removes leading and trailing whitespace, so "  " is refused while " a " passes.
    if (!achievement_key.strip_edges().is_empty()) {
        return true;
    }
    emit_invalid_input("Achievement key is required");
    return false;
}

godot::String QOPDesktopClient::send_command(int64_t command_type, int64_t capability_field_number,
                                             const godot::String& content_json,
                                             const godot::PackedByteArray& content_bytes) {
    return call_guarded(
        [&] {
            // Both numbers keep only their low 32 bits: -1 becomes 4294967295 and 2^32 + 5 becomes
            // 5, and whatever results is left for the session client to accept or refuse;
            // string_value stays empty for raw commands.
            return submit_desktop_command(static_cast<std::uint32_t>(command_type),
                                          static_cast<std::uint32_t>(capability_field_number),
                                          std::string(), to_std_string(content_json),
                                          to_byte_vector(content_bytes));
        },
        failure_reporter("send_command", godot::String()));
}

godot::String QOPDesktopClient::ping_desktop_session() {
    return call_guarded(
        [&] {
            // Neither payload nor bytes: the command type alone is the request.
            return submit_desktop_command(COMMAND_PING_DESKTOP_SESSION, kNoCapability,
                                          std::string(), std::string(), {});
        },
        failure_reporter("ping_desktop_session", godot::String()));
}

godot::String QOPDesktopClient::get_desktop_capabilities() {
    return call_guarded(
        [&] {
            return submit_desktop_command(COMMAND_GET_DESKTOP_CAPABILITIES, kNoCapability,
                                          std::string(), std::string(), {});
        },
        failure_reporter("get_desktop_capabilities", godot::String()));
}

godot::String QOPDesktopClient::unlock_achievement(const godot::String& achievement_key,
                                                   const godot::String& event_id,
                                                   int64_t occurred_at_unix_ms, int64_t app_id) {
    return call_guarded(
        [&] {
            // Checked before the payload is built, so a missing key sends nothing and builds no
            // payload.
            if (!check_achievement_key(achievement_key)) {
                return godot::String();
            }
            // The key goes out exactly as given; stripping only decides
            // whether it is there at all.
            return submit_desktop_command(
                COMMAND_UNLOCK_ACHIEVEMENT, CAPABILITY_ACHIEVEMENTS, to_std_string(achievement_key),
                unlock_achievement_payload(event_id, occurred_at_unix_ms, app_id), {});
        },
        failure_reporter("unlock_achievement", godot::String()));
}

godot::String QOPDesktopClient::report_achievement_progress(
    const godot::String& achievement_key, double progress_value,
    const godot::String& progress_source_key, const godot::String& event_id,
    int64_t occurred_at_unix_ms, int64_t app_id) {
    return call_guarded(
        [&] {
            if (!check_achievement_key(achievement_key)) {
                return godot::String();
            }
            // The engine's JSON writer would put nan or inf into the payload,
            // which no JSON reader accepts.
            if (!std::isfinite(progress_value)) {
                emit_invalid_input("Achievement progress value must be a finite number");
                return godot::String();
            }
            return submit_desktop_command(
                COMMAND_REPORT_ACHIEVEMENT_PROGRESS, CAPABILITY_ACHIEVEMENTS,
                to_std_string(achievement_key),
                achievement_progress_payload(progress_value, progress_source_key, event_id,
                                             occurred_at_unix_ms, app_id),
                {});
        },
        failure_reporter("report_achievement_progress", godot::String()));
}

godot::String QOPDesktopClient::clear_achievements(int64_t app_id) {
    return call_guarded(
        [&] {
            // No key is sent; the whole request is the payload built from app_id, gated like the
            // other achievement commands by CAPABILITY_ACHIEVEMENTS.
            return submit_desktop_command(COMMAND_CLEAR_ACHIEVEMENTS, CAPABILITY_ACHIEVEMENTS,
                                          std::string(), clear_achievements_payload(app_id), {});
        },
        failure_reporter("clear_achievements", godot::String()));
}

}  // namespace qop::godot_adapter
