// The argument layer of the project archive, save-hold and KNX operations of the blocking calls.
#include "bridge/calls/project_ops.hpp"

#include "bridge/project/archive_load.hpp"
#include "bridge/project/archive_save.hpp"
#include "bridge/project/knx_archive.hpp"
#include "bridge/project/project_files.hpp"
#include "bridge/project/project_lock.hpp"
#include "bridge/project/project_status.hpp"
#include "bridge/project/save_holds.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

// Log target for project_config_body; the other failures logged here go to kMiscTarget.
constexpr std::string_view kSyncTarget = common::log_target::kSyncScheme;

// Runs an operation body; nothing thrown (out of memory) crosses the blocking call.
template <class F>
OpResult guarded(const char* op, F&& body) {
    // An exception derived from std::exception becomes an ordinary failure, the operation's name
    // followed by the exception's text. Guards taken inside the body are released while the
    // exception unwinds.
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(op) + ": " + e.what());
    }
}

// Shared body of loadProject and unpackProject; both run the same archive load and differ only in
// the reply. A bad argument is a failed call, while a failed load is logged and answered through
// status_error.
OpResult load_or_unpack(const CallContext& ctx, const nlohmann::json& args, const char* op, bool with_project) {
    return guarded(op, [&]() -> OpResult {
        auto path = string_arg(op, args, 0);
        if (!path) return std::unexpected(path.error());
        // The redirected path is used only to open the archive; the replies carry the path as the
        // caller gave it.
        std::string target = roots::redirect_to_instance(*ctx.roots, *path);
        std::expected<std::string, std::string> json;
        {
            // The block limits the guard to the archive load, so logging and building a possibly
            // large reply happen after it is released.
            ProjectGuard lock = wait_project_holds();
            json = load_project_archive(ctx.roots->instance, archive_skin(), target);
        }
        if (!json) {
            common::log::error(kMiscTarget, "{}: {}", op, json.error());
            return status_error(json.error());
        }
        // The project text is moved into the reply, so json must not be used after this line.
        if (with_project) return project_ok_reply(*path, std::move(*json));
        return status_ok(*path, file_name_of(*path));
    });
}

}  // namespace

// The project text is the first argument and the path the second, the reverse of writeFile. Both
// are checked before waiting for the guard, so a malformed call fails without waiting.
OpResult op_saveProject(const CallContext& ctx, const nlohmann::json& args) {
    return guarded("saveProject", [&]() -> OpResult {
        auto json = string_arg_view("saveProject", args, 0);
        if (!json) return std::unexpected(json.error());
        auto path = string_arg("saveProject", args, 1);
        if (!path) return std::unexpected(path.error());
        ProjectGuard lock = wait_project_holds();
        return save_project_archive(*ctx.roots, archive_skin(), *json, *path);
    });
}

OpResult op_loadProject(const CallContext& ctx, const nlohmann::json& args) {
    return load_or_unpack(ctx, args, "loadProject", true);
}

// Does the full load as well; only the project text is left out of the reply, which has just the
// path and file name.
OpResult op_unpackProject(const CallContext& ctx, const nlohmann::json& args) {
    return load_or_unpack(ctx, args, "unpackProject", false);
}

// Reads the project text from the archive without going through load_project_archive, and takes no
// project guard. Failures are split as in load_or_unpack: bad arguments fail the call, read errors
// become a status reply.
OpResult op_loadProjectConfig(const CallContext& ctx, const nlohmann::json& args) {
    return guarded("loadProjectConfig", [&]() -> OpResult {
        auto path = string_arg("loadProjectConfig", args, 0);
        if (!path) return std::unexpected(path.error());
        auto json = read_project_json(roots::redirect_to_instance(*ctx.roots, *path));
        if (!json) {
            common::log::error(kMiscTarget, "loadProjectConfig: {}", json.error());
            return status_error(json.error());
        }
        return project_ok_reply(*path, std::move(*json));
    });
}

// Builds a complete response body as text instead of an OpResult, so it has its own try block in
// place of guarded. Read errors are logged and returned unchanged.
std::expected<std::string, std::string> project_config_body(const CallContext& ctx, const std::string& archive_path) {
    try {
        auto json = read_project_json(roots::redirect_to_instance(*ctx.roots, archive_path));
        if (!json) {
            common::log::error(kSyncTarget, "projectConfig: {}", json.error());
            return std::unexpected(json.error());
        }
        // Quotes and escapes one string as JSON. The replace handler turns invalid UTF-8 in a file
        // name into replacement characters, where the default handler would throw.
        auto str = [](const std::string& s) {
            return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        // The stored project goes in as it is, unquoted and unparsed.
        std::string body = "{\"ok\":true,\"value\":{\"name\":" + str(file_name_of(archive_path)) +
                           ",\"path\":" + str(archive_path) + ",\"status\":\"ok\",\"project\":";
        // Appended raw, which avoids parsing and writing a large project again. The body is
        // therefore valid JSON only if the stored text is.
        body.append(*json);
        // Closes the value object and then the outer one, both opened in the prefix above.
        body.append("}}");
        return body;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("projectConfig: ") + e.what());
    }
}

// Adds a hold to the shared save_holds() object and answers true. It ignores its arguments and
// takes no ProjectGuard itself.
OpResult op_holdProject(const CallContext&, const nlohmann::json&) {
    save_holds().hold();
    return true;
}

// Takes the same guard as loading and saving before the folder is cleared, and keeps it until the
// result is known.
OpResult op_clearProject(const CallContext& ctx, const nlohmann::json&) {
    return guarded("clearProject", [&]() -> OpResult {
        ProjectGuard lock = wait_project_holds();
        auto done = clear_project_folder(*ctx.roots);
        if (!done) return std::unexpected(done.error());
        return true;
    });
}

// Takes the project guard too, but only after both arguments have been read. The path goes to
// write_text_file as given, together with the roots.
OpResult op_writeFile(const CallContext& ctx, const nlohmann::json& args) {
    return guarded("writeFile", [&]() -> OpResult {
        auto path = string_arg("writeFile", args, 0);
        if (!path) return std::unexpected(path.error());
        auto text = string_arg_view("writeFile", args, 1);
        if (!text) return std::unexpected(text.error());
        ProjectGuard lock = wait_project_holds();
        auto done = write_text_file(*ctx.roots, *path, *text);
        if (!done) return std::unexpected(done.error());
        return true;
    });
}

// The three ETSProject operations only check their string arguments and pass them on: the path is
// not redirected to the instance folder and no project guard is taken.
OpResult op_ETSProject_fileList(const CallContext&, const nlohmann::json& args) {
    return guarded("ETSProject_fileList", [&]() -> OpResult {
        auto path = string_arg("ETSProject_fileList", args, 0);
        if (!path) return std::unexpected(path.error());
        return ets_file_list(*path);
    });
}

OpResult op_ETSProject_readFile(const CallContext&, const nlohmann::json& args) {
    return guarded("ETSProject_readFile", [&]() -> OpResult {
        auto path = string_arg("ETSProject_readFile", args, 0);
        if (!path) return std::unexpected(path.error());
        auto entry = string_arg("ETSProject_readFile", args, 1);
        if (!entry) return std::unexpected(entry.error());
        return ets_read_file(*path, *entry);
    });
}

// Needs three strings: the archive path, the names as one text, and a tag. Names and tag are
// handed on unparsed, so their format is up to ets_read_files.
OpResult op_ETSProject_readFiles(const CallContext&, const nlohmann::json& args) {
    return guarded("ETSProject_readFiles", [&]() -> OpResult {
        auto path = string_arg("ETSProject_readFiles", args, 0);
        if (!path) return std::unexpected(path.error());
        auto names = string_arg("ETSProject_readFiles", args, 1);
        if (!names) return std::unexpected(names.error());
        auto tag = string_arg("ETSProject_readFiles", args, 2);
        if (!tag) return std::unexpected(tag.error());
        return ets_read_files(*path, *names, *tag);
    });
}

}  // namespace bridge
