/*
 * Takes the JSON text of one blocking call through to its JSON reply. handle_call_inner parses it,
 * moves paths for later instances, answers projectConfig by itself, turns away arguments that hold
 * the text of a Promise and hands the rest to a function from op_table. Failures go through
 * error_body, which also writes the warning to the log. The order of the steps matters: the roots
 * must be set before the remap reads them, and the debug line shows the arguments as the operation
 * will get them.
 */
#include "bridge/calls/call_handler.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "bridge/calls/bridge_text.hpp"
#include "bridge/calls/call_ops.hpp"
#include "bridge/calls/call_parser.hpp"
#include "bridge/calls/call_paths.hpp"
#include "bridge/calls/digests.hpp"
#include "bridge/calls/downloads.hpp"
#include "bridge/calls/file_ops.hpp"
#include "bridge/calls/images.hpp"
#include "bridge/calls/project_ops.hpp"
#include "bridge/calls/reply_writer.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

constexpr std::string_view kTarget = common::log_target::kSyncScheme;

using json = nlohmann::json;

// Built on first use and only read afterwards. The keys are views of string literals, so they need
// no storage of their own.
const std::unordered_map<std::string_view, OpFn>& op_table() {
    static const std::unordered_map<std::string_view, OpFn> table = {
        {"MD5", op_MD5},
        {"MD5file", op_MD5file},
        {"MD5string", op_MD5string},
        {"encodeAccount", op_encodeAccount},
        {"jsLog", op_jsLog},
        {"readFile", op_readFile},
        {"readAbsoluteFile", op_readAbsoluteFile},
        {"readFiles", op_readFiles},
        {"fileList", op_fileList},
        {"folderList", op_folderList},
        {"fileCopy", op_fileCopy},
        {"fileCopyAbsolute", op_fileCopyAbsolute},
        {"fileOpsBatch", op_fileOpsBatch},
        {"writeFile", op_writeFile},
        {"writeFileAbsolute", op_writeFileAbsolute},
        {"deleteFile", op_deleteFile},
        {"deleteAbsoluteFile", op_deleteAbsoluteFile},
        {"createFolder", op_createFolder},
        {"fileDataUrl", op_fileDataUrl},
        {"imageFileInfo", op_imageFileInfo},
        {"writeFileAbsoluteFromBase64", op_writeFileAbsoluteFromBase64},
        {"writeFileAbsoluteFromHEXString", op_writeFileAbsoluteFromHEXString},
        {"writeFileAbsoluteFromImageData", op_writeFileAbsoluteFromImageData},
        {"getTempPath", op_getTempPath},
        {"projectPath", op_projectPath},
        {"getStoragePath", op_getStoragePath},
        {"applicationPath", op_applicationPath},
        {"instanceIndex", op_instanceIndex},
        {"getQTRelease", op_getQTRelease},
        {"systemAccentColor", op_systemAccentColor},
        {"holdProject", op_holdProject},
        {"clearProject", op_clearProject},
        {"loadProject", op_loadProject},
        {"unpackProject", op_unpackProject},
        {"loadProjectConfig", op_loadProjectConfig},
        {"saveProject", op_saveProject},
        {"saveToDownloads", op_saveToDownloads},
        {"ETSProject_fileList", op_ETSProject_fileList},
        {"ETSProject_readFile", op_ETSProject_readFile},
        {"ETSProject_readFiles", op_ETSProject_readFiles},
    };
    return table;
}

// Which argument of an operation carries content that must never reach a log line.
int content_arg(std::string_view op) {
    // The result is a zero-based position: writeFile hides its second argument, saveProject its
    // first, and -1 hides none. An operation that takes content needs an entry here, or
    // render_args prints its text.
    if (op == "writeFile" || op == "writeFileAbsolute" || op == "writeFileAbsoluteFromBase64" ||
        op == "writeFileAbsoluteFromHEXString" || op == "writeFileAbsoluteFromImageData" || op == "saveToDownloads")
        return 1;
    if (op == "encodeAccount" || op == "MD5string" || op == "saveProject") return 0;
    return -1;
}

// The argument list for the debug line: content arguments only by size, long texts shortened.
std::string render_args(std::string_view op, const json& args) {
    constexpr size_t kShown = 160;
    const int hidden = content_arg(op);
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        const auto& a = args[i];
        if (static_cast<int>(i) == hidden) {
            out += a.is_string() ? fmt::format("<{} bytes>", a.get_ref<const std::string&>().size()) : "<hidden>";
        } else if (a.is_string() && a.get_ref<const std::string&>().size() > kShown) {
            const auto& s = a.get_ref<const std::string&>();
            // The cut can fall inside a multi-byte character, and dump throws on invalid UTF-8, so
            // the piece is repaired first. A 200-byte text shows its first 160 bytes and "(+40
            // bytes)".
            out += json(common::lossy_utf8(std::string_view(s).substr(0, kShown))).dump() +
                   fmt::format("…(+{} bytes)", s.size() - kShown);
        } else {
            // Numbers, lists and short strings end up here; the limit of 640 bytes applies to
            // their JSON text, quotes and escapes included.
            std::string d = a.dump(-1, ' ', false, json::error_handler_t::replace);
            if (d.size() > 4 * kShown) d = d.substr(0, 4 * kShown) + "…";
            out += d;
        }
    }
    out += "]";
    return out;
}

std::string success_body(const json& value) {
    std::string out = R"({"ok":true,"value":)";
    append_json_ascii(out, value);
    out += "}";
    return out;
}

// `shown`: the argument quoted for the page, or named by position and length for the log.
std::string promise_text(std::string_view op, std::string_view shown) {
    return fmt::format(
        "{}: got a Promise where a string was expected ({}). A native dialog result was not awaited - the "
        "calling function needs `await` and `async`. See `npm run codemod:dialogs`.",
        op, shown);
}

}  // namespace

// projectConfig is answered ahead of the table, so it has to be named separately.
bool is_known_op(std::string_view op) { return op == "projectConfig" || op_table().contains(op); }

std::string preflight_body() { return R"({"ok":true})"; }

std::string escape_non_ascii(std::string body) {
    bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The decoding below makes no length or continuation checks of its own; it relies on this
    // test.
    if (ascii || !common::is_valid_utf8(body)) return body;
    std::string out;
    out.reserve(body.size() + body.size() / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    const size_t n = body.size();
    // Writes one UTF-16 unit. In a JSON body, characters outside ASCII stand only inside strings,
    // where the escape means the same character.
    auto unit = [&](uint32_t u) { out += fmt::format("\\u{:04x}", u); };
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len;
        if ((b & 0xe0) == 0xc0) { cp = b & 0x1f; len = 2; }
        else if ((b & 0xf0) == 0xe0) { cp = b & 0x0f; len = 3; }
        else { cp = b & 0x07; len = 4; }
        for (size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            // Beyond the 16-bit range a pair of units is needed: U+1F600 leaves 0xF600, which
            // gives d83d and de00.
            cp -= 0x10000;
            unit(0xd800 + (cp >> 10));
            unit(0xdc00 + (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string error_body(std::string_view error, std::string_view log_text) {
    common::log::warn(kTarget, "sync bridge error: {}", log_text.empty() ? error : log_text);
    std::string out = R"({"error":)";
    append_json_string_ascii(out, error);
    out += R"(,"ok":false})";
    return out;
}

namespace {

std::string handle_call_inner(std::string_view body, const CallContext& ctx) {
    auto parsed = parse_call(body);
    if (!parsed) return error_body("malformed sync call: " + parsed.error());
    Call& call = *parsed;
    if (!ctx.roots) return error_body("sync bridge: the data roots are not set up yet");

    // Instance 0 keeps its paths. Only strings directly in the argument list are looked at, so a
    // path nested in an object or array is left alone here.
    if (ctx.roots->instance_index != 0) {
        for (auto& a : call.args)
            if (a.is_string())
                if (auto r = remap_instance_arg(*ctx.roots, a.get_ref<const std::string&>())) a = std::move(*r);
    }
    // Tested first so that render_args does no work when debug lines are off.
    if (common::log::enabled(common::log::Level::debug, kTarget))
        common::log::debug(kTarget, "sync op: {} {}", call.op, render_args(call.op, call.args));

    // Comes before the table because project_config_body yields the whole reply body, which goes
    // out without the ok and value wrapper.
    if (call.op == "projectConfig") {
        // A missing or non-string first argument counts as an empty path.
        std::string path = !call.args.empty() && call.args[0].is_string() ? call.args[0].get<std::string>() : "";
        auto r = project_config_body(ctx, path);
        if (!r) return error_body(r.error());
        return escape_non_ascii(std::move(*r));
    }

    for (size_t i = 0; i < call.args.size(); ++i) {
        const auto& a = call.args[i];
        // JavaScript turns a Promise into this text when it is used as a string. The page gets the
        // argument quoted, while the log gets only what content_arg_text says of it.
        if (a.is_string() && a.get_ref<const std::string&>().find("[object Promise]") != std::string::npos) {
            const auto& text = a.get_ref<const std::string&>();
            return error_body(promise_text(call.op, debug_quote(text)), promise_text(call.op, content_arg_text(i, text)));
        }
    }

    auto it = op_table().find(call.op);
    if (it == op_table().end()) return error_body("unknown sync op: " + call.op);
    OpResult r;
    // Caught here rather than in handle_call so that the error text names the operation.
    try {
        r = it->second(ctx, call.args);
    } catch (const std::exception& e) {  // nothing may unwind into the web view's callback
        r = std::unexpected(fmt::format("{}: {}", call.op, e.what()));
    }
    if (!r) return error_body(r.error(), r.error().log_text);
    return success_body(*r);
}

}  // namespace

// Catches what is thrown outside an operation's own try block: in parsing, the remap,
// projectConfig or writing the reply.
std::string handle_call(std::string_view body, const CallContext& ctx) {
    try {
        return handle_call_inner(body, ctx);
    } catch (const std::exception& e) {  // out of memory on a huge body, for one
        return error_body(fmt::format("sync bridge: {}", e.what()));
    }
}

}  // namespace bridge
