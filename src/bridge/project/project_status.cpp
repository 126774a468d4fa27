/*
 * Builds the JSON replies for project operations. The status_* and project_ok_reply helpers fill a
 * ProjectStatus, and to_json passes its fields one after another to a helper that skips absent
 * ones. The file name in a reply comes from a purely textual look at the path, without touching
 * the disk.
 */
#include "bridge/project/project_status.hpp"

#include <nlohmann/json.hpp>

namespace bridge {
namespace {

void member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    // Only the opening brace is there before the first member, so a longer text means a comma is
    // due. The key is written unescaped and must be plain text.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string ProjectStatus::to_json() const {
    std::string out = "{";
    member(out, "status", status);
    member(out, "path", path);
    member(out, "name", name);
    member(out, "project", project);
    member(out, "message", message);
    out.push_back('}');
    return out;
}

std::optional<std::string> file_name_opt(std::string_view path) {
    std::string_view p = path;
    // "/a/b/./" loses its slash, then the ".", then the next slash, and gives "b"; "." shrinks to
    // nothing and gives no name.
    while (true) {
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        auto slash = p.rfind('/');
        std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (last == ".") {
            p.remove_suffix(1);
            continue;
        }
        if (last.empty() || last == "..") return std::nullopt;
        return std::string(last);
    }
}

std::string file_name_of(std::string_view path) {
    auto name = file_name_opt(path);
    return name ? *name : std::string(path);
}

std::string status_error(std::string message) {
    ProjectStatus s;
    s.status = "error";
    s.message = std::move(message);
    return s.to_json();
}

std::string status_ok(const std::string& path, std::optional<std::string> name) {
    ProjectStatus s;
    s.status = "ok";
    s.path = path;
    s.name = std::move(name);
    return s.to_json();
}

std::string project_ok_reply(const std::string& path, std::string project_json) {
    ProjectStatus s;
    s.status = "ok";
    s.path = path;
    s.name = file_name_of(path);
    // The project JSON goes in as a string value, with its quotes escaped, so the receiver has to
    // parse it a second time.
    s.project = std::move(project_json);
    return s.to_json();
}

}  // namespace bridge
