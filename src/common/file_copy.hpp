// Copying a file's bytes and permission bits without ever leaving a half-written destination in place of
// a good one.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace common {

enum class CopyMode {
    exclusive,  // the destination must not exist; it is created (and removed again on failure)
    replace,    // an existing regular file is replaced through a renamed temporary sibling
    replace_entry,  // like replace, but a link or special file of that name is replaced, not written through
};

// The source must be a regular file (or a link to one). The destination gets the source's permission bits.
std::expected<void, std::error_code> copy_file(const std::string& source, const std::string& dest, CopyMode mode);

}  // namespace common
