#include "godot_adapter/qop_desktop_client.hpp"

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include <godot_cpp/core/object.hpp>

#include "desktop/desktop_session_client.hpp"
#include "godot_adapter/desktop_session_dictionaries.hpp"
#include "godot_adapter/engine_call_guard.hpp"
#include "godot_adapter/godot_string_conversion.hpp"

namespace qop::godot_adapter {
namespace {

using qop::desktop::DesktopSessionEvent;
using qop::desktop::DesktopSessionEventKind;

void emit_event(godot::Object& node, const DesktopSessionEvent& event) {
    switch (event.kind) {
        case DesktopSessionEventKind::StateChanged:
            node.emit_signal("connection_state_changed", static_cast<int64_t>(event.state),
                             to_godot_string(event.reason));
            return;
        case DesktopSessionEventKind::Attached:
            node.emit_signal("desktop_attached", session_to_dictionary(event.session));
            return;
        case DesktopSessionEventKind::CommandCompleted:
            node.emit_signal("command_completed", to_godot_string(event.result.request_id),
                             command_result_to_dictionary(event.result));
            return;
        case DesktopSessionEventKind::Notification:
            node.emit_signal("desktop_notification_received",
                             command_result_to_dictionary(event.result));
            return;
        case DesktopSessionEventKind::AntiAddictionChanged:
            node.emit_signal("anti_addiction_changed",
                             parse_json_dictionary(event.anti_addiction_status_json),
                             parse_json_dictionary(event.anti_addiction_event_json));
            return;
        case DesktopSessionEventKind::Detached:
            node.emit_signal("desktop_detached", to_godot_string(event.reason));
            return;
        case DesktopSessionEventKind::Error:
            node.emit_signal("sdk_error", sdk_error_to_dictionary(event.error));
            return;
    }
    // Any other kind emits nothing.
}

}  // namespace

void QOPDesktopClient::poll_events() {
    call_guarded([&] { emit_queued_events(); }, failure_reporter("poll_events"));
}

void QOPDesktopClient::emit_queued_events() {
    if (session_client_ == nullptr) {
        return;
    }
    const uint64_t instance_id = get_instance_id();
    // Events an earlier call could not emit go first: they are older than
    // anything queued since.
    if (!unemitted_events_.empty()) {
        std::vector<DesktopSessionEvent> older = std::move(unemitted_events_);
        unemitted_events_.clear();
        if (!emit_events(older, instance_id)) {
            return;
        }
    }
    // The batch is local: a handler may poll again, disconnect, attach or
    // free this node while it is being emitted.
    std::vector<DesktopSessionEvent> events = session_client_->drain_events();
    emit_events(events, instance_id);
}

// Should an emission fail, the events from the failed one on are kept for
// the next poll_events rather than dropped: a game waits for the completion
// of each command it sent and follows the state changes in order, so a lost
// event would leave it waiting, or wrong about the session, for good. Only
// memory running out makes an emission fail, and that passes; the engine
// never fails an emission half-way, so none is emitted twice.
bool QOPDesktopClient::emit_events(std::vector<DesktopSessionEvent>& events, uint64_t instance_id) {
    for (std::size_t next = 0; next < events.size(); ++next) {
        // A handler may have freed the node; from then on only locals may be
        // touched, and the rest of the batch is dropped with it.
        godot::Object* const self = godot::ObjectDB::get_instance(instance_id);
        if (self == nullptr) {
            return false;
        }
        try {
            emit_event(*self, events[next]);
        } catch (...) {
            if (godot::ObjectDB::get_instance(instance_id) != nullptr) {
                keep_unemitted(events, next);
            }
            throw;
        }
    }
    return godot::ObjectDB::get_instance(instance_id) != nullptr;
}

void QOPDesktopClient::keep_unemitted(std::vector<DesktopSessionEvent>& events, std::size_t first) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first));
    // A handler's own poll_events may have kept newer events already: they
    // follow. Joining the two needs memory only then; without it these are
    // lost, and the newer ones stay.
    events.insert(events.end(), std::make_move_iterator(unemitted_events_.begin()),
                  std::make_move_iterator(unemitted_events_.end()));
    unemitted_events_ = std::move(events);
}

}  // namespace qop::godot_adapter
