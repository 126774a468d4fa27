// ProjectStatus: the reply record of the project archive operations, written as compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct ProjectStatus {
    std::string status;                  // "ok" or "error"
    std::optional<std::string> path;     // the archive path as the caller gave it
    std::optional<std::string> name;     // its file name
    std::optional<std::string> project;  // the project JSON, as a string
    std::optional<std::string> message;  // the error text

    // One compact JSON object, members in field order, absent ones left out. Bytes that are not valid
    // UTF-8 become U+FFFD; other non-ASCII characters stay as they are.
    std::string to_json() const;
};

// The last component of a path, trailing "/" and "." components ignored; the whole text when there is
// none (a root, a path ending in "..", ".", the empty text).
std::string file_name_of(std::string_view path);
// The same without the fallback: nothing when the path has no file name.
std::optional<std::string> file_name_opt(std::string_view path);

std::string status_error(std::string message);
std::string status_ok(const std::string& path, std::optional<std::string> name);
std::string project_ok_reply(const std::string& path, std::string project_json);

}  // namespace bridge
