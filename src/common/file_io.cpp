#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/temp_sibling.hpp"

namespace common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

mode_t current_umask() {
    // umask can only be read by setting it; do it once, early, before threads race on it.
    static const mode_t mask = [] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

// Runs `fill` on `fd` and applies `mode` when given.
std::expected<void, std::error_code> fill(int fd, std::optional<mode_t> mode, const FileFiller& filler) {
    auto r = filler(fd);
    if (r && mode && ::fchmod(fd, *mode) != 0) r = std::unexpected(last_error());
    return r;
}

// The same, and closes the descriptor in every case.
std::expected<void, std::error_code> fill_and_close(int fd, std::optional<mode_t> mode, const FileFiller& filler) {
    auto r = fill(fd, mode, filler);
    if (::close(fd) != 0 && r) r = std::unexpected(last_error());
    return r;
}

}  // namespace

bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

namespace {

// Opens a regular file for reading (links followed); folders, fifos, sockets and devices are refused.
std::expected<int, std::error_code> open_regular(const std::string& path, struct stat& st) {
    if (names_no_file(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Non-blocking open: a fifo must not hang the caller before its type is seen.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    if (::fstat(fd, &st) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (!S_ISREG(st.st_mode)) {
        // Folders, fifos, sockets and devices (which may never end) are not files to read whole.
        ::close(fd);
        return std::unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                        : std::errc::invalid_argument));
    }
    return fd;
}

// read(2) retried on interruption; -1 with errno set on failure.
ssize_t read_some(int fd, char* p, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, p, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::string& path) {
    struct stat st {};
    auto fd = open_regular(path, st);
    if (!fd) return std::unexpected(fd.error());
    // Read straight into the result: a large file is neither copied twice nor grown step by step.
    std::string out;
    std::size_t have = 0;
    // One byte more than the size seen, so the read that finds the end needs no second buffer.
    const std::size_t first = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    for (;;) {
        if (have == out.size())  // the new room is read into before anything looks at it
            out.resize_and_overwrite(have ? have * 2 : first, [](char*, std::size_t n) { return n; });
        ssize_t n = read_some(*fd, out.data() + have, out.size() - have);
        if (n < 0) {
            auto ec = last_error();
            ::close(*fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(*fd);
    out.resize(have);
    return out;
}

std::expected<void, std::error_code> read_file_blocks(const std::string& path, std::size_t block,
                                                      const std::function<void(std::string_view)>& take) {
    struct stat st {};
    auto fd = open_regular(path, st);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<char[]> buf(new char[block]);
    for (;;) {
        ssize_t n = read_some(*fd, buf.get(), block);
        if (n < 0) {
            auto ec = last_error();
            ::close(*fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        take(std::string_view(buf.get(), static_cast<size_t>(n)));
    }
    ::close(*fd);
    return {};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// The contents of the symbolic link at `path`.
std::expected<std::string, std::error_code> read_link(const std::string& path, std::size_t size_hint) {
    std::string target(std::max<std::size_t>(size_hint, 64), '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(last_error());
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // cut short: the link grew since its status was read
    }
}

// The entry that a chain of symbolic links starting at `path` ends on: the path itself when it is no link.
// `st` gets that entry's status; `exists` is false when the chain ends on a name that is not there yet.
// A link's relative target counts from the link's own folder.
std::expected<std::string, std::error_code> follow_links(std::string path, struct stat& st, bool& exists) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(last_error());
            exists = false;
            return path;
        }
        exists = true;
        if (!S_ISLNK(st.st_mode)) return path;
        if (hops == kMaxLinks) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        auto target = read_link(path, static_cast<std::size_t>(st.st_size) + 1);
        if (!target) return std::unexpected(target.error());
        if (target->starts_with('/')) {
            path = std::move(*target);
        } else {
            auto slash = path.rfind('/');
            path = slash == std::string::npos ? std::move(*target) : path.substr(0, slash + 1) + *target;
        }
    }
}

std::expected<void, std::error_code> replace_through_sibling(const std::string& dest, std::optional<mode_t> mode,
                                                             const FileFiller& filler, bool follow) {
    if (names_no_file(dest) || dest.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    struct stat st {};
    bool exists = true;
    // Followed, a link stays as it is and the file it leads to is replaced, in that file's folder; otherwise
    // the new file takes the link's place.
    std::string path = dest;
    if (follow) {
        auto end = follow_links(dest, st, exists);
        if (!end) return std::unexpected(end.error());
        path = std::move(*end);
    } else if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(last_error());
        exists = false;
    }
    mode_t temp_mode = mode.value_or(0666 & ~current_umask());
    if (exists) {
        if (!S_ISREG(st.st_mode) && follow) {  // fifos and devices are written in place
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, temp_mode);
            if (fd < 0) return std::unexpected(last_error());
            return fill_and_close(fd, mode, filler);
        }
        if (!mode && S_ISREG(st.st_mode)) temp_mode = st.st_mode & 07777;
    }

    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary name must fit where the final one fits: a name near the length limit is cut short.
    constexpr size_t kTempExtra = sizeof(".") - 1 + sizeof(".tmp-") - 1 + kTempRandomDigits;
    if (base.size() + kTempExtra > NAME_MAX) base.resize(NAME_MAX - kTempExtra);
    const std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-";
    remove_abandoned_temps(prefix, "");
    auto temp = create_locked_temp(prefix, "", 0600);
    if (!temp) return std::unexpected(temp.error());
    // Renamed while still open: its lock keeps the file from other writers' cleaning until it has its name.
    auto r = fill(temp->fd, temp_mode, filler);
    if (r && ::fsync(temp->fd) != 0) r = std::unexpected(last_error());
    if (r && ::rename(temp->path.c_str(), path.c_str()) != 0) r = std::unexpected(last_error());
    if (!r) ::unlink(temp->path.c_str());
    release_temp(temp->path);
    if (::close(temp->fd) != 0 && r) r = std::unexpected(last_error());
    return r;
}

}  // namespace

std::expected<void, std::error_code> replace_file_with(const std::string& path, std::optional<mode_t> mode,
                                                       const FileFiller& fill) {
    return replace_through_sibling(path, mode, fill, true);
}

std::expected<void, std::error_code> replace_entry_with(const std::string& path, std::optional<mode_t> mode,
                                                        const FileFiller& fill) {
    return replace_through_sibling(path, mode, fill, false);
}

std::expected<void, std::error_code> write_file_replace(const std::string& path, std::string_view bytes) {
    return replace_file_with(path, std::nullopt, [bytes](int fd) -> std::expected<void, std::error_code> {
        if (!write_all(fd, bytes)) return std::unexpected(last_error());
        return {};
    });
}

std::string parent_folder(std::string_view path) {
    const bool absolute = path.starts_with('/');
    // Drop trailing separators and "." components: they name the same entry.
    while (true) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == "." || path.ends_with("/.")) path.remove_suffix(1);
        else break;
    }
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty() && absolute) return "/";
    return std::string(parent);
}

std::expected<void, std::error_code> create_parent_dirs(const std::string& path) {
    if (names_no_file(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::string parent = parent_folder(path);
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace common
