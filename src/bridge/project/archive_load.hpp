// The project archive reader: unpacking into the project folder, and reading the project JSON alone.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Unpacks the archive `target` into the project folder of `instance` and answers the project JSON of the
// last "objects" row. The archive is read as untrusted input (a plain table only, values and the unpacked
// total bounded). The new project is built beside the current one and swapped in only when complete, so a
// load that fails at any point leaves the current project as it was. Image keys are written only below
// instance/project (never through a symbolic link); other keys are skipped with a warning. The caller holds
// ProjectLock.
std::expected<std::string, std::string> load_project_archive(const std::string& instance, std::string_view skin,
                                                             const std::string& target);

// The project JSON of the newest "objects" row; read-only, takes no lock.
std::expected<std::string, std::string> read_project_json(const std::string& path);

// Removes the previous project's assets except icons/<skin> and fenk-icons; never follows a symbolic link.
void clear_previous_assets(const std::string& project_folder, std::string_view skin);

// `key` below `root` after lexical normalisation, or nothing when it leads elsewhere.
std::optional<std::string> safe_join(std::string_view root, std::string_view key);

}  // namespace bridge
