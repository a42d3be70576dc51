#include "godot_adapter/qop_desktop_client.hpp"

#include <utility>

#include <godot_cpp/core/object.hpp>

#include "desktop/desktop_platform.hpp"
#include "desktop/desktop_session_client.hpp"
#include "godot_adapter/desktop_session_dictionaries.hpp"
#include "godot_adapter/engine_call_guard.hpp"

namespace qop::godot_adapter {

using qop::desktop::DesktopSessionClient;

std::unique_ptr<DesktopSessionClient> QOPDesktopClient::make_default_session_client() {
    return std::make_unique<DesktopSessionClient>(qop::desktop::create_default_platform());
}

QOPDesktopClient::QOPDesktopClient()
    : session_client_(call_guarded(make_default_session_client, [](const char*) noexcept {
          return std::unique_ptr<DesktopSessionClient>();
      })) {}

QOPDesktopClient::QOPDesktopClient(std::unique_ptr<qop::desktop::DesktopPlatform> platform)
    : session_client_(std::make_unique<DesktopSessionClient>(std::move(platform))) {}

// The session client disconnects (joins its worker) as it is destroyed; that
// needs no memory.
QOPDesktopClient::~QOPDesktopClient() = default;

void QOPDesktopClient::_exit_tree() {
    call_guarded([&] { stop_session(); }, failure_reporter("_exit_tree"));
}

void QOPDesktopClient::report_failure(uint64_t instance_id, const char* method,
                                      const char* what) noexcept {
    try {
        // A signal handler may have freed the node before the failure.
        godot::Object* const self = godot::ObjectDB::get_instance(instance_id);
        if (self != nullptr) {
            self->emit_signal("sdk_error", internal_error_to_dictionary(method, what));
        }
    } catch (...) {
        // Not even the report found memory: the call's result alone says it
        // failed.
    }
}

godot::Dictionary QOPDesktopClient::empty_dictionary() const noexcept {
    // The kept one was made while memory was there. It is one and the same
    // for every such failure, so what a script wrote into it would show in
    // the next one.
    return call_guarded([] { return godot::Dictionary(); },
                        [this](const char*) noexcept { return kept_empty_dictionary_; });
}

bool QOPDesktopClient::get_is_attached() const {
    return call_guarded(
        [&] { return session_client_ != nullptr && session_client_->is_attached(); },
        returning(false));
}

int64_t QOPDesktopClient::get_connection_state() const {
    return call_guarded(
        [&] {
            return session_client_ != nullptr
                       ? static_cast<int64_t>(session_client_->connection_state())
                       : int64_t{DISCONNECTED};
        },
        returning(int64_t{DISCONNECTED}));
}

godot::Dictionary QOPDesktopClient::get_current_session() const {
    return call_guarded(
        [&] {
            return session_client_ != nullptr
                       ? session_to_dictionary(session_client_->attached_session())
                       : godot::Dictionary();
        },
        [this](const char*) noexcept { return empty_dictionary(); });
}

godot::Dictionary QOPDesktopClient::get_capabilities() const {
    return call_guarded(
        [&] {
            return session_client_ != nullptr
                       ? capabilities_to_dictionary(
                             session_client_->attached_session().capabilities)
                       : godot::Dictionary();
        },
        [this](const char*) noexcept { return empty_dictionary(); });
}

bool QOPDesktopClient::supports_capability(int64_t field_number) const {
    // Only the low 32 bits count, read as a signed number: anything below 1
    // needs no capability.
    return call_guarded(
        [&] {
            return session_client_ != nullptr &&
                   session_client_->has_capability(
                       static_cast<std::int32_t>(static_cast<std::uint32_t>(field_number)));
        },
        returning(false));
}

}  // namespace qop::godot_adapter
