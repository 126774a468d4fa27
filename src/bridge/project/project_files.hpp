// Helpers shared by the archive writer and reader: the walk of the project folder, the skin icon folder,
// the digest in the log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log_targets.hpp"
#include "common/md5.hpp"

namespace bridge {

inline constexpr std::string_view kMiscTarget = common::log_target::kMisc;
inline constexpr std::string_view kFsOpsTarget = common::log_target::kFsOps;

// Appends the path of every regular file below `folder` (relative to it) to `out`, depth first in listing
// order. Kinds are judged after following symbolic links; each folder is walked once, so a link that
// leads back into the walk cannot make it loop. An unreadable folder or entry is passed over.
void collect_files(const std::string& folder, std::vector<std::string>& out);

// The skin whose icon folder (assets/icons/<skin>) is template scaffold rather than project data.
std::string archive_skin();
// Whether `rel` (relative to the assets folder) lies in icons/<skin>, component by component.
bool in_skin_icon_folder(std::string_view rel, std::string_view skin);

using common::md5_hex;

// Reads a whole file into `buf` (reusing its capacity).
std::error_code read_whole_file(const std::string& path, std::string& buf);

}  // namespace bridge
