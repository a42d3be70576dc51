#include "godot_adapter/qop_desktop_client.hpp"

#include <utility>

#include <godot_cpp/classes/os.hpp>

#include "desktop/desktop_session_client.hpp"
#include "godot_adapter/desktop_session_options.hpp"
#include "godot_adapter/engine_call_guard.hpp"
#include "godot_adapter/godot_string_conversion.hpp"

namespace qop::godot_adapter {

void QOPDesktopClient::configure(int64_t app_id, const godot::String& environment, bool auto_launch,
                                 bool auto_reconnect, const godot::String& pipe_endpoint_override,
                                 const godot::String& launch_command) {
    call_guarded(
        [&] {
            // Everything is converted before anything is stored, so that a
            // failure leaves the earlier configuration whole. Only stored: a
            // running session keeps the options it was started with.
            std::string normalized_environment = normalize_environment(to_std_string(environment));
            std::string endpoint = to_std_string(pipe_endpoint_override);
            std::string command = to_std_string(launch_command);
            app_id_ = configured_app_id(app_id);
            environment_ = std::move(normalized_environment);
            auto_launch_ = auto_launch;
            auto_reconnect_ = auto_reconnect;
            pipe_endpoint_override_ = std::move(endpoint);
            launch_command_ = std::move(command);
        },
        failure_reporter("configure"));
}

bool QOPDesktopClient::attach() {
    return call_guarded([&] { return start_session(); }, failure_reporter("attach", false));
}

bool QOPDesktopClient::start_session() {
    // Only an engine construction that ran out of memory leaves the node
    // without a session client; memory may be back now.
    if (session_client_ == nullptr) {
        session_client_ = make_default_session_client();
    }
    // The engine name, the process id (the game's own) and the timeouts keep
    // the defaults of the session options.
    qop::desktop::DesktopAttachOptions options;
    options.environment = environment_;
    options.pipe_endpoint_override = pipe_endpoint_override_;
    options.launch_command = launch_command_;
    // Resolved before anything else is read from the engine.
    options.app_id = resolve_app_id(app_id_);
    godot::OS* const os = godot::OS::get_singleton();
    options.executable_path = os != nullptr ? to_std_string(os->get_executable_path()) : "";
    options.sdk_version = kSdkVersion;
    options.engine_version = resolve_engine_version();
    options.auto_launch = auto_launch_;
    options.auto_reconnect = auto_reconnect_;

    // A refusal has queued an error event; the script sees it at its next
    // poll_events.
    return session_client_->start(std::move(options));
}

void QOPDesktopClient::disconnect_desktop() {
    call_guarded([&] { stop_session(); }, failure_reporter("disconnect_desktop"));
}

void QOPDesktopClient::stop_session() {
    if (session_client_ != nullptr) {
        session_client_->disconnect();
    }
}

godot::String QOPDesktopClient::get_sdk_version() const {
    return call_guarded([] { return godot::String(kSdkVersion); }, returning(godot::String()));
}

}  // namespace qop::godot_adapter
