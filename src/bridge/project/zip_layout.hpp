// Where the entries of a ZIP archive keep their bytes, read from its central directory. libzip does not say,
// and a crafted archive can name one stored record from many directory entries, so that a few bytes of
// file inflate again and again.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bridge {

// Per central-directory index, whether that entry's bytes overlap another entry's; nothing when the
// directory cannot be read. An entry's bytes are taken to run from its local header through its
// compressed data (local header fields as the central directory gives them).
std::optional<std::vector<bool>> overlapping_entries(const std::string& path);

}  // namespace bridge
