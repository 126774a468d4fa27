// Whole-file reads and writes that never leave half-written data in place of good data.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// A path holding a NUL byte names no file: calls given one fail with EINVAL instead of being cut short.
bool names_no_file(std::string_view path);

std::expected<std::string, std::error_code> read_file(const std::string& path);

// Replaces the file at `path` with `bytes`. An existing regular file is replaced through a temporary sibling
// renamed over it (its permission bits kept); a failure leaves the old content whole. A symbolic link or a
// special file (fifo, device) is written in place, as a plain write would. A new file gets mode 0666 less
// the umask.
std::expected<void, std::error_code> write_file_replace(const std::string& path, std::string_view bytes);

// Creates the missing parent folders of `path` (mode 0777 less the umask).
std::expected<void, std::error_code> create_parent_dirs(const std::string& path);

// The operating system's text for an error, e.g. "No such file or directory".
std::string error_text(const std::error_code& ec);

}  // namespace common
