/*
 * Answers the small blocking calls: it writes page messages to the log, returns folders and fixed
 * values, and runs file reads and file operations in batches. Each function gets the shared
 * context and the call's argument array, and returns a JSON value or an error text. A batch fails
 * as a whole only when its first argument is not an array. Otherwise a bad or failing item leaves
 * its mark in its own slot, so that results match requests by position.
 */
#include "bridge/calls/call_ops.hpp"

#include "bridge/calls/asset_source.hpp"
#include "bridge/calls/call_paths.hpp"
#include "bridge/calls/file_ops.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace bridge {

// A missing, non-string or unknown level is logged as an error, and a missing message as empty
// text. The message is passed as an argument of the "{}" format, so braces in page text are
// printed as they stand.
OpResult op_jsLog(const CallContext&, const nlohmann::json& args) {
    std::string level = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "error";
    std::string message = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    if (level == "warn") common::log::warn(common::log_target::kPage, "{}", message);
    else if (level == "info") common::log::info(common::log_target::kPage, "{}", message);
    else common::log::error(common::log_target::kPage, "{}", message);
    return true;
}

OpResult op_instanceIndex(const CallContext& ctx, const nlohmann::json&) { return ctx.roots->instance_index; }
OpResult op_getTempPath(const CallContext& ctx, const nlohmann::json&) { return path_text(ctx.roots->temp); }
OpResult op_getStoragePath(const CallContext& ctx, const nlohmann::json&) { return path_text(ctx.roots->storage); }
OpResult op_applicationPath(const CallContext& ctx, const nlohmann::json&) { return path_text(ctx.roots->app); }
OpResult op_projectPath(const CallContext& ctx, const nlohmann::json&) {
    return path_text(roots::join_path(ctx.roots->instance, "project"));
}

// Fixed values the web application checks for the host it runs in; "build" is not the program's version.
OpResult op_getQTRelease(const CallContext&, const nlohmann::json&) {
    return std::string(R"({"build":"0.1.0","runtime":"WebKitGTK","version":"210"})");
}

// The function may be unset, and calling an empty std::function throws; the page then gets ""
// instead.
OpResult op_systemAccentColor(const CallContext& ctx, const nlohmann::json&) {
    return ctx.accent_colour ? ctx.accent_colour() : std::string();
}

OpResult op_readFiles(const CallContext& ctx, const nlohmann::json& args) {
    if (args.empty() || !args[0].is_array()) return std::unexpected(std::string("readFiles: paths is not an array"));
    AssetSource assets(ctx.assets);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : args[0]) {
        // Every item must push exactly one element, null included, or the later results would
        // shift against their paths.
        if (!item.is_string()) {
            out.push_back(nullptr);
            continue;
        }
        auto path = resolve_bridge_path(*ctx.roots, item.get_ref<const std::string&>());
        if (!path) {
            out.push_back(nullptr);
            continue;
        }
        auto text = read_text_file(*ctx.roots, assets, *path, "readFile");
        // A file that does not exist gives "" here, because read_text_file treats it as empty;
        // null means a bad path or another read failure.
        if (text) out.push_back(std::move(*text));
        else out.push_back(nullptr);
    }
    return out;
}

OpResult op_fileOpsBatch(const CallContext& ctx, const nlohmann::json& args) {
    if (args.empty() || !args[0].is_array()) return std::unexpected(std::string("fileOpsBatch: ops is not an array"));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : args[0]) {
        // An entry is [kind, path] or [kind, path, second path]; without two leading strings its
        // result is null.
        if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string() || !entry[1].is_string()) {
            out.push_back(nullptr);
            continue;
        }
        const auto& kind = entry[0].get_ref<const std::string&>();
        std::string first = entry[1].get<std::string>();
        std::optional<std::string> second;
        if (entry.size() > 2 && entry[2].is_string()) second = entry[2].get<std::string>();
        // These paths sit inside nested arrays, so they are moved into the instance folder here,
        // one by one. An empty result means that the path stays as it was given.
        if (ctx.roots->instance_index != 0) {
            if (auto r = remap_instance_arg(*ctx.roots, first)) first = std::move(*r);
            if (second)
                if (auto r = remap_instance_arg(*ctx.roots, *second)) second = std::move(*r);
        }
        // A copy without a second path falls through to null, as an unknown kind does. A delete
        // gives true or false and drops the cause.
        if (kind == "copy" && second) out.push_back(file_copy_absolute(ctx, first, *second));
        else if (kind == "delete") out.push_back(remove_file(first).has_value());
        else out.push_back(nullptr);
    }
    return out;
}

}  // namespace bridge
