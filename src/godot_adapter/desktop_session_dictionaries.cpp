/*
 * Turns the desktop session records (command results, SDK errors, attached sessions and their
 * capability maps) into fresh Godot Dictionaries, and turns JSON text into Variants.
 * session_to_dictionary nests capabilities_to_dictionary and parse_json_variant, while the two
 * error builders share one four-entry shape through node_error_to_dictionary. Strings cross via
 * to_godot_string and byte vectors via to_packed_bytes. Nothing here keeps state between calls.
 */
#include "godot_adapter/desktop_session_dictionaries.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <godot_cpp/classes/json.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_int32_array.hpp>

#include "godot_adapter/godot_string_conversion.hpp"

namespace qop::godot_adapter {
namespace {

// Pairs the script-facing Dictionary key with the capability set's field number; kCapabilityKeys
// is the only table of them, so an entry added there appears as a new bool key in
// capabilities_to_dictionary.
struct CapabilityKey {
    const char* key;
    std::uint32_t field_number;
};

// Field numbers of the capability set's bool fields, in the order scripts see
// them.
constexpr CapabilityKey kCapabilityKeys[] = {
    {"achievements", 1}, {"user_context", 3},  {"hosted_bootstrap", 4}, {"anti_addiction", 6},
    {"lying_bottle", 7}, {"cloud_archive", 8}, {"leaderboard", 9},      {"share", 10},
};

bool capability_enabled(const qop::desktop::CapabilityMap& capabilities,
                        std::uint32_t field_number) {
    // A missing entry and an entry stored as false both give false, so scripts cannot tell them
    // apart.
    const auto found = capabilities.find(field_number);
    return found != capabilities.end() && found->second;
}

godot::PackedByteArray to_packed_bytes(const std::vector<std::uint8_t>& bytes) {
    godot::PackedByteArray packed;
    // Sized first so that ptrw() points at bytes.size() writable bytes for std::copy to fill.
    packed.resize(static_cast<int64_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), packed.ptrw());
    return packed;
}

// The errors the node makes itself: no channel is involved, so they carry
// no channel or attach state.
godot::Dictionary node_error_to_dictionary(const char* code, const godot::String& message,
                                           const char* category, bool retryable) {
    godot::Dictionary dictionary;
    dictionary["code"] = code;
    dictionary["message"] = message;
    dictionary["category"] = category;
    dictionary["retryable"] = retryable;
    return dictionary;
}

}  // namespace

// One entry per field of the result, copied as is; content_json stays a String here and is not
// parsed, and content_bytes becomes a PackedByteArray.
godot::Dictionary command_result_to_dictionary(const qop::desktop::CommandResult& result) {
    godot::Dictionary dictionary;
    dictionary["request_id"] = to_godot_string(result.request_id);
    dictionary["success"] = result.success;
    dictionary["code"] = to_godot_string(result.code);
    dictionary["message"] = to_godot_string(result.message);
    dictionary["content_json"] = to_godot_string(result.content_json);
    dictionary["content_bytes"] = to_packed_bytes(result.content_bytes);
    return dictionary;
}

godot::Dictionary sdk_error_to_dictionary(const qop::desktop::SdkError& error) {
    godot::Dictionary dictionary;
    dictionary["code"] = to_godot_string(error.code);
    dictionary["message"] = to_godot_string(error.message);
    dictionary["category"] = to_godot_string(error.category);
    dictionary["retryable"] = error.retryable;
    dictionary["channel_state"] = to_godot_string(error.channel_state);
    dictionary["attach_state"] = to_godot_string(error.attach_state);
    return dictionary;
}

godot::Dictionary invalid_input_to_dictionary(const char* message) {
    return node_error_to_dictionary("INVALID_INPUT", godot::String(message), "validation", false);
}

godot::Dictionary internal_error_to_dictionary(const char* method, const char* what) {
    // For method "attach" and the catch-all text from call_guarded this reads
    // "QOPDesktopClient.attach failed: unknown exception"; what is read as UTF-8.
    const godot::String message = godot::String("QOPDesktopClient.") + godot::String(method) +
                                  godot::String(" failed: ") + godot::String::utf8(what);
    return node_error_to_dictionary("SDK_INTERNAL_ERROR", message, "runtime", true);
}

godot::Dictionary capabilities_to_dictionary(const qop::desktop::CapabilityMap& capabilities) {
    godot::Dictionary dictionary;
    // Every known key is written, true or false, so a script can index any of the eight names
    // without checking that it exists.
    for (const CapabilityKey& capability : kCapabilityKeys) {
        dictionary[capability.key] = capability_enabled(capabilities, capability.field_number);
    }
    // The map's own order is arbitrary; ascending keeps the list stable for
    // scripts that compare it.
    std::vector<std::uint32_t> enabled;
    // This list comes from the map itself, not the table: for a map {9: true, 2: true, 4: false}
    // the bools give leaderboard true and hosted_bootstrap false, while enabled_field_numbers is
    // [2, 9], keeping field 2 though it has no named key.
    for (const auto& [field_number, offered] : capabilities) {
        if (offered) {
            enabled.push_back(field_number);
        }
    }
    std::sort(enabled.begin(), enabled.end());
    godot::PackedInt32Array enabled_field_numbers;
    for (const std::uint32_t field_number : enabled) {
        enabled_field_numbers.push_back(static_cast<int32_t>(field_number));
    }
    dictionary["enabled_field_numbers"] = enabled_field_numbers;
    return dictionary;
}

godot::Dictionary session_to_dictionary(const qop::desktop::AttachedSession& session) {
    // The profile fields are grouped in their own Dictionary under "user_profile" rather than at
    // the top level of the session.
    godot::Dictionary user_profile;
    user_profile["nickname"] = to_godot_string(session.nickname);
    user_profile["display_tag"] = to_godot_string(session.display_tag);
    user_profile["avatar_available"] = session.avatar_available;
    user_profile["avatar_version"] = to_godot_string(session.avatar_version);

    godot::Dictionary dictionary;
    dictionary["desktop_session_id"] = to_godot_string(session.desktop_session_id);
    dictionary["user_id"] = to_godot_string(session.user_id);
    dictionary["account_id"] = to_godot_string(session.account_id);
    dictionary["login_state"] = to_godot_string(session.login_state);
    // Widened to a 64-bit integer so the Variant holds an int.
    dictionary["app_id"] = static_cast<int64_t>(session.app_id);
    dictionary["capabilities"] = capabilities_to_dictionary(session.capabilities);
    dictionary["validated_executable_path"] = to_godot_string(session.validated_executable_path);
    dictionary["install_root"] = to_godot_string(session.install_root);
    dictionary["message"] = to_godot_string(session.message);
    dictionary["user_profile"] = user_profile;
    dictionary["channel_state"] = to_godot_string(session.channel_state);
    dictionary["attach_state"] = to_godot_string(session.attach_state);
    dictionary["attach_source"] = to_godot_string(session.attach_source);
    // Through parse_json_variant, so a session with no status text gives nil for this entry rather
    // than an empty String.
    dictionary["anti_addiction_status"] = parse_json_variant(session.anti_addiction_status_json);
    dictionary["anti_addiction_event"] = parse_json_variant(session.anti_addiction_event_json);
    dictionary["desktop_protocol_version"] = to_godot_string(session.desktop_protocol_version);
    return dictionary;
}

godot::Variant parse_json_variant(const std::string& text) {
    if (text.empty()) {
        return godot::Variant();
    }
    const godot::String json_text = to_godot_string(text);
    godot::Variant parsed = godot::JSON::parse_string(json_text);
    // JSON::parse_string reports failure as a nil Variant, which is why the literal null cannot be
    // kept as nil here.
    if (parsed.get_type() == godot::Variant::NIL) {
        return json_text;
    }
    return parsed;
}

godot::Dictionary parse_json_dictionary(const std::string& text) {
    if (text.empty()) {
        return godot::Dictionary();
    }
    const godot::String json_text = to_godot_string(text);
    const godot::Variant parsed = godot::JSON::parse_string(json_text);
    // Only an object passes; "[1,2]" or "42" parse fine but still come back as {"raw_json":
    // "[1,2]"} or {"raw_json": "42"}.
    if (parsed.get_type() == godot::Variant::DICTIONARY) {
        return parsed;
    }
    godot::Dictionary raw;
    raw["raw_json"] = json_text;
    return raw;
}

}  // namespace qop::godot_adapter
