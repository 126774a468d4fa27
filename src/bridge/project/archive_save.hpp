// The project archive writer: packs the instance's project folder into a ".vyr" SQLite file.
#pragma once

#include <string>
#include <string_view>

#include "roots/roots.hpp"

namespace bridge {

inline constexpr const char* kCreateArchiveTable =
    "CREATE TABLE IF NOT EXISTS 'vyr_project' ('type' text,'info'  TEXT,'data'  blob )";

// Writes the archive for `archive_path` (as the caller gave it) and answers the ProjectStatus text. The
// archive is built in a temporary sibling and renamed over the target only when complete, so a failure or
// a kill midway leaves a previous archive whole. The caller holds ProjectLock; never throws for I/O.
std::string save_project_archive(const roots::Roots& roots, std::string_view skin, std::string_view json,
                                 const std::string& archive_path);

}  // namespace bridge
