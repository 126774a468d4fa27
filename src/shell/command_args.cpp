/*
 * Holds the table of commands the web side may call and turns a call's JSON payload into checked
 * arguments. find_command looks a name up in an index over the table, and extract_args walks the
 * found entry's argument list, passes each value through check_kind and collects the results in a
 * new object. Failures come back as texts that name the argument, the command and the cause. The
 * table is built once and never changes, which the index relies on, as it stores pointers into it.
 */
#include "shell/command_args.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "bridge/project/save_commands.hpp"
#include "desktop/app_windows.hpp"
#include "desktop/dialog_commands.hpp"
#include "desktop/secret_commands.hpp"
#include "desktop/browser.hpp"
#include "desktop/media.hpp"
#include "desktop/updater.hpp"
#include "desktop/web_requests.hpp"
#include "host/app.hpp"
#include "session/core/commands.hpp"
#include "session/transfers/transfer_commands.hpp"
#include "session/discovery/discover_command.hpp"
#include "session/configurator/web_configurator.hpp"
#include "shell/shell_commands.hpp"

namespace shell {
namespace {

using json = nlohmann::json;
using enum ArgKind;
using enum Mode;
using enum StateKind;

// The argument keys are the exact member names looked up in the payload, "projectPath" included.
// Their order decides which error a caller sees when several arguments are bad, since extraction
// stops at the first one. Command names have to be unique, because the index keeps only the first
// entry of a name.
std::vector<CommandSpec> build_table() {
    return {
        // Application shell
        {"exit_app", main, {}, {}, &cmd_exit_app},
        {"set_close_prompt", main, {{"prompt", opt_close_prompt}}, {}, &cmd_set_close_prompt},
        {"set_window_title", main, {{"title", text}}, {}, &cmd_set_window_title},
        {"window_action", main, {{"action", text}}, {}, &cmd_window_action},
        {"window_set_integrated_title_bar", main, {{"integrated", boolean}}, {}, &cmd_window_set_integrated_title_bar},
        {"open_devtools", main, {}, {}, &cmd_open_devtools},
        {"smoke_report", main, {{"results", results}}, {}, &cmd_smoke_report},
        {"take_startup_file", main, {}, {open_file}, &cmd_take_startup_file},
        {"open_new_instance", main, {}, {}, &cmd_open_new_instance},
        // Background project saves
        {"save_project_raw", task, {}, {roots}, &bridge::cmd_save_project_raw, true},
        {"save_project_async", task, {{"json", text}, {"projectPath", text}}, {roots}, &bridge::cmd_save_project_async},
        // Server session
        {"vyr_connect", task, {{"ip", text}, {"port", text}, {"user", text}, {"password", text}}, {vyr}, &session::vyr_connect},
        {"vyr_disconnect", task, {}, {vyr}, &session::vyr_disconnect},
        {"vyr_is_connected", main, {}, {vyr}, &session::vyr_is_connected},
        {"vyr_serial", task, {}, {vyr}, &session::vyr_serial},
        {"vyr_license_id", task, {}, {vyr}, &session::vyr_license_id},
        {"vyr_database_md5", task, {}, {vyr}, &session::vyr_database_md5},
        {"vyr_server_version", task, {}, {vyr}, &session::vyr_server_version},
        {"vyr_execute", task, {{"command", text}, {"timeoutSecs", opt_u64}}, {vyr}, &session::vyr_execute},
        {"vyr_console", task, {{"command", text}, {"timeoutSecs", opt_u64}}, {vyr}, &session::vyr_console},
        {"vyr_guardian", task, {{"command", text}}, {vyr}, &session::vyr_guardian},
        {"vyr_start_knx_gateway", task, {}, {vyr}, &session::vyr_start_knx_gateway},
        {"vyr_stop_knx_gateway", task, {}, {vyr}, &session::vyr_stop_knx_gateway},
        {"vyr_query_parameter_value", task, {{"uid", u32}}, {vyr}, &session::vyr_query_parameter_value},
        {"vyr_query_parameters_uid", task, {}, {vyr}, &session::vyr_query_parameters_uid},
        {"vyr_send_parameter_value", task, {{"uid", text}, {"valueType", text}, {"value", text}}, {vyr}, &session::vyr_send_parameter_value},
        {"vyr_message_send", task, {{"message", text}}, {vyr}, &session::vyr_message_send},
        {"vyr_quantum_command", task, {{"payload", text}}, {vyr}, &session::vyr_quantum_command},
        {"vyr_enable_bus_debug", task, {{"enable", boolean}}, {vyr}, &session::vyr_enable_bus_debug},
        {"vyr_create_folder", task, {{"path", text}}, {vyr}, &session::vyr_create_folder},
        {"vyr_delete_folder", task, {{"path", text}}, {vyr}, &session::vyr_delete_folder},
        {"vyr_delete_file", task, {{"path", text}}, {vyr}, &session::vyr_delete_file},
        {"vyr_upload", task, {{"path", text}, {"onProgress", channel}}, {vyr, roots}, &session::cmd_vyr_upload},
        {"vyr_upload_cancel", main, {}, {vyr}, &session::cmd_vyr_upload_cancel},
        {"vyr_download", task, {{"path", text}, {"fast", opt_bool}, {"onProgress", channel}}, {vyr, roots},
         &session::cmd_vyr_download},
        {"vyr_copy_file", task, {{"source", text}, {"fileName", text}, {"onProgress", channel}}, {vyr, roots},
         &session::cmd_vyr_copy_file},
        {"vyr_copy_busy", main, {}, {}, &session::cmd_vyr_copy_busy},
        {"vyr_discover", task, {{"timeoutMs", opt_u64}, {"onDevice", channel}}, {}, &session::cmd_vyr_discover},
        {"vyr_open_web_configurator", task, {{"port", opt_u16}}, {vyr, web_proxy}, &session::vyr_open_web_configurator},
        // Desktop services
        {"dialog_open_file", task, {{"title", text}, {"path", text}, {"filter", text}}, {}, &desktop::cmd_dialog_open_file},
        {"dialog_save_file", task, {{"title", text}, {"path", text}, {"filter", text}}, {}, &desktop::cmd_dialog_save_file},
        {"dialog_select_folder", task, {{"title", text}}, {}, &desktop::cmd_dialog_select_folder},
        {"dialog_read_any_file", task, {{"ext", text}}, {}, &desktop::cmd_dialog_read_any_file},
        {"dialog_select_image", task, {}, {roots}, &desktop::cmd_dialog_select_image},
        {"secret_get", task, {{"name", text}}, {}, &desktop::cmd_secret_get},
        {"secret_set", task, {{"name", text}, {"value", text}}, {}, &desktop::cmd_secret_set},
        {"secret_open_app", task, {}, {}, &desktop::cmd_secret_open_app},
        {"open_stream", task, {{"url", text}}, {}, &desktop::cmd_open_stream},
        {"vlc_available", task, {}, {}, &desktop::cmd_vlc_available},
        {"update_download", task, {{"onProgress", channel}}, {updater}, &desktop::cmd_update_download},
        {"update_cancel", main, {}, {updater}, &desktop::cmd_update_cancel},
        {"update_install", main, {{"path", text}}, {updater}, &desktop::cmd_update_install},
        {"update_current_version", main, {}, {}, &desktop::cmd_update_current_version},
        {"download_file", task, {{"url", text}, {"dest", text}, {"onProgress", channel}}, {roots}, &desktop::cmd_download_file},
        {"is_quorvel_online", task, {}, {}, &desktop::cmd_is_quorvel_online},
        {"web_get", task, {{"url", text}}, {}, &desktop::cmd_web_get},
        {"web_post", task, {{"url", text}, {"contentType", text}, {"body", text}}, {}, &desktop::cmd_web_post},
        {"open_app_window", task,
         {{"kind", text}, {"url", text}, {"title", text}, {"width", opt_f64}, {"height", opt_f64}, {"frame", opt_bool}},
         {}, &desktop::cmd_open_app_window},
        {"reveal_file", task, {{"path", text}}, {roots}, &desktop::cmd_reveal_file},
        {"open_browser", task, {{"url", text}}, {}, &desktop::cmd_open_browser},
    };
}

// Optional kinds share the wording of their plain type, because a null for them is skipped in
// extract_args and never reaches a type check.
std::string_view expected_name(ArgKind kind) {
    switch (kind) {
        case text: return "a string";
        case boolean:
        case opt_bool: return "a boolean";
        case u32: return "u32";
        case opt_u64: return "u64";
        case opt_u16: return "u16";
        case opt_f64: return "f64";
        case opt_close_prompt: return "struct ClosePrompt";
        case results: return "a sequence";
        case channel: return "a channel";
    }
    return "a value";
}

// Arguments of these kinds may be absent or null. A new optional kind must be added here too, or
// extract_args will treat it as required.
bool optional_kind(ArgKind k) {
    return k == opt_bool || k == opt_u64 || k == opt_u16 || k == opt_f64 || k == opt_close_prompt;
}

// A 5 passed for a text argument gives "invalid type: integer `5`, expected a string".
std::string wrong_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

// An unsigned integer of at most `max`; floats and strings are wrong types, negatives and larger values
// out of range.
std::expected<json, std::string> unsigned_arg(const json& v, uint64_t max, std::string_view name) {
    // Must be tested before is_number_integer, which is also true for unsigned values. For a u16,
    // 70000 gives "invalid value: integer `70000`, expected u16".
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        return json(n);
    }
    if (v.is_number_integer()) {  // negative
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name));
    }
    // Floats land here even when they are whole, so 1.0 is refused as a wrong type and not
    // converted.
    return std::unexpected(wrong_type(v, name));
}

// Returns the value in the form the command will read, which for some kinds differs from what was
// sent: numbers for opt_f64 become doubles, a close prompt becomes a fresh object and a channel
// reference becomes its id.
std::expected<json, std::string> check_kind(const json& v, ArgKind kind, const std::vector<std::string_view>& repeated) {
    switch (kind) {
        case text:
            if (v.is_string()) return v;
            return std::unexpected(wrong_type(v, expected_name(kind)));
        case boolean:
        case opt_bool:
            if (v.is_boolean()) return v;
            return std::unexpected(wrong_type(v, expected_name(kind)));
        case u32: return unsigned_arg(v, std::numeric_limits<uint32_t>::max(), "u32");
        case opt_u64: return unsigned_arg(v, std::numeric_limits<uint64_t>::max(), "u64");
        case opt_u16: return unsigned_arg(v, std::numeric_limits<uint16_t>::max(), "u16");
        case opt_f64:
            // Integers are accepted as well, so a width of 800 arrives as 800.0.
            if (v.is_number()) return json(v.get<double>());
            return std::unexpected(wrong_type(v, "f64"));
        case opt_close_prompt: {
            auto p = parse_close_prompt(v, repeated);
            if (!p) return std::unexpected(p.error());
            // Rebuilding the object gives the handler a single shape: a prompt sent as an array
            // gets named members, and unknown members of a sent object are dropped.
            return json{{"message", p->message}, {"yes", p->yes}, {"cancel", p->cancel}};
        }
        case results:
            if (v.is_array()) return v;
            return std::unexpected(wrong_type(v, "a sequence"));
        case channel: {
            auto id = host::parse_channel_ref(v);
            if (id) return json(*id);
            // The rejected value is quoted as JSON, with invalid UTF-8 replaced so that building
            // the error cannot itself throw.
            return std::unexpected(fmt::format(
                "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format",
                v.dump(-1, ' ', false, json::error_handler_t::replace)));
        }
    }
    // Reached only by a kind without a case above. With no default label, a compiler can warn when
    // a new enumerator is not handled.
    return std::unexpected(std::string("unsupported argument kind"));
}

// Puts every extraction failure into one form, for example "invalid args `title` for command
// `set_window_title`: command set_window_title missing required key title".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

}  // namespace

// The table is built on the first call, and C++ guarantees that only one thread does so. The
// vector is const afterwards, so pointers to its entries stay valid for the rest of the process.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    // Keys and values both refer to the static table and copy nothing. The index is built once,
    // and an unknown name yields null.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& c : command_table()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Only words the error; whether the state is present is for the caller to find out.
std::string state_not_managed(const CommandSpec& def, std::string_view field) {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                       field, def.name);
}

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        // dump keeps the fraction of a whole number, so 1.0 reads "floating point `1.0`" and
        // cannot be mistaken for an integer.
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            // dump adds the quotes and escapes, and the replace handler keeps it from throwing on
            // invalid UTF-8.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        // Covers the remaining library types, binary and discarded values.
        default: return "a value";
    }
}

// Accepts a prompt in two forms: an array of exactly three strings in the order message, yes,
// cancel, or an object with those members. All three are required in both, while empty strings and
// further object members are allowed.
std::expected<ClosePrompt, std::string> parse_close_prompt(const json& v, const std::vector<std::string_view>& repeated) {
    ClosePrompt p;
    // The two arrays run in parallel: index i must mean the same member in both, and that order is
    // also the one of the array form.
    std::string* fields[] = {&p.message, &p.yes, &p.cancel};
    const char* names[] = {"message", "yes", "cancel"};
    if (v.is_array()) {
        if (v.size() != 3)
            return std::unexpected(fmt::format("invalid length {}, expected struct ClosePrompt with 3 elements", v.size()));
        for (int i = 0; i < 3; ++i) {
            if (!v[i].is_string()) return std::unexpected(wrong_type(v[i], "a string"));
            *fields[i] = v[i].get<std::string>();
        }
        return p;
    }
    if (!v.is_object()) return std::unexpected(wrong_type(v, "struct ClosePrompt"));
    // Absent members are passed over here and reported last, so a wrong type comes before a
    // duplicate, and a duplicate before a missing field. {"yes": 1} is therefore refused for the
    // integer, not for the missing message.
    for (int i = 0; i < 3; ++i) {
        auto it = v.find(names[i]);
        if (it == v.end()) continue;
        if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string"));
        *fields[i] = it->get<std::string>();
    }
    // The parsed object keeps only the last of a repeated member; the reader refuses the repeat itself.
    for (auto member : repeated)
        for (const char* name : names)
            if (member == name) return std::unexpected(fmt::format("duplicate field `{}`", name));
    for (int i = 0; i < 3; ++i)
        if (!v.contains(names[i])) return std::unexpected(fmt::format("missing field `{}`", names[i]));
    return p;
}

// The result holds only declared keys; other members of the payload are ignored without an error.
// The first failing argument ends the extraction, so a command never gets a partly checked set.
std::expected<json, std::string> extract_args(const CommandSpec& def, const json& payload, bool raw,
                                              const std::vector<host::RepeatedMember>& repeated) {
    json out = json::object();
    for (const auto& a : def.args) {
        // The test sits inside the loop, so a bytes payload fails only for commands that declare
        // arguments. One with an empty list, such as save_project_raw, gets an empty object here.
        if (raw) {
            return std::unexpected(invalid_args(
                a.key, def.name,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", def.name,
                            a.key)));
        }
        // A null pointer means the key is absent, which stays distinct from a JSON null. A payload
        // that is not an object makes every key absent.
        const json* value = nullptr;
        if (payload.is_object()) {
            auto it = payload.find(a.key);
            if (it != payload.end()) value = &*it;
        }
        if (optional_kind(a.kind)) {
            // Nothing is written for a skipped optional, so the handler sees the key missing,
            // never null. A null for a required argument does go on to check_kind, where a text
            // argument fails with "invalid type: null, expected a string".
            if (!value || value->is_null()) continue;
        } else if (!value) {
            return std::unexpected(
                invalid_args(a.key, def.name, fmt::format("command {} missing required key {}", def.name, a.key)));
        }
        // Narrows the call's list of repeated members to those inside this argument's value, so a
        // repeat in one argument is not blamed on another. Only the close prompt makes use of it.
        std::vector<std::string_view> repeated_members;
        for (const auto& r : repeated)
            if (r.key == a.key) repeated_members.push_back(r.member);
        auto checked = check_kind(*value, a.kind, repeated_members);
        if (!checked) return std::unexpected(invalid_args(a.key, def.name, checked.error()));
        out[std::string(a.key)] = std::move(*checked);
    }
    return out;
}

}  // namespace shell
