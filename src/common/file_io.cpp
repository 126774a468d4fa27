#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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

mode_t current_umask() {
    // umask can only be read by setting it; do it once, early, before threads race on it.
    static const mode_t mask = [] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

std::expected<void, std::error_code> write_in_place(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    bool ok = write_all(fd, bytes);
    auto ec = last_error();
    ::close(fd);
    if (!ok) return std::unexpected(ec);
    return {};
}

}  // namespace

bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::expected<std::string, std::error_code> read_file(const std::string& path) {
    if (names_no_file(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<void, std::error_code> write_file_replace(const std::string& path, std::string_view bytes) {
    if (names_no_file(path) || path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    struct stat st {};
    mode_t mode = 0666 & ~current_umask();
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return write_in_place(path, bytes);  // links, fifos, devices
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return std::unexpected(last_error());
    }

    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    auto ec = last_error();
    if (::close(fd) != 0 && ok) {
        ok = false;
        ec = last_error();
    }
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ok = false;
        ec = last_error();
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        return std::unexpected(ec);
    }
    return {};
}

std::expected<void, std::error_code> create_parent_dirs(const std::string& path) {
    if (names_no_file(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // mode 0777 less the umask
    if (ec) return std::unexpected(ec);
    return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace common
