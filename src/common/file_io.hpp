// Whole-file reads and writes that never leave half-written data in place of good data.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// A path holding a NUL byte names no file: calls given one fail with EINVAL instead of being cut short.
bool names_no_file(std::string_view path);

// The whole content of a regular file (links followed); folders, fifos, sockets and devices are refused.
std::expected<std::string, std::error_code> read_file(const std::string& path);
// The same file handed to `take` block by block (at most `block` bytes each), never held whole.
std::expected<void, std::error_code> read_file_blocks(const std::string& path, std::size_t block,
                                                      const std::function<void(std::string_view)>& take);

// Replaces the file at `path` with `bytes`. An existing regular file is replaced through a temporary sibling
// renamed over it (its permission bits kept); a failure leaves the old content whole. A symbolic link (or a
// chain of them) stays: the file it leads to is replaced the same way, through a sibling in that file's
// folder, and made when it does not exist yet. A special file (fifo, device) is written in place, as a
// plain write would. A new file gets mode 0666 less the umask.
std::expected<void, std::error_code> write_file_replace(const std::string& path, std::string_view bytes);

// The general form: `fill` writes the new content into the descriptor it is given. `mode`, when set, is
// given to the file (also when written in place); otherwise an existing file keeps its bits.
using FileFiller = std::function<std::expected<void, std::error_code>(int fd)>;
std::expected<void, std::error_code> replace_file_with(const std::string& path, std::optional<mode_t> mode,
                                                       const FileFiller& fill);
// The same, but whatever the name holds (a link, a fifo) is replaced by the new file, never written through.
std::expected<void, std::error_code> replace_entry_with(const std::string& path, std::optional<mode_t> mode,
                                                        const FileFiller& fill);

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes);

// The folder that holds `path`: the path less its last component, trailing "/" and "." components
// ignored ("a/b/" gives "a", "/x" gives "/"); empty when there is none ("x", "/", "").
std::string parent_folder(std::string_view path);
// Creates parent_folder(path) and its missing ancestors (mode 0777 less the umask).
std::expected<void, std::error_code> create_parent_dirs(const std::string& path);

// The operating system's text for an error, e.g. "No such file or directory".
std::string error_text(const std::error_code& ec);

}  // namespace common
