#include "common/temp_sibling.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/encoding.hpp"
#include "common/file_io.hpp"

namespace common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Paths of the temporary files of writers still running, so a normal exit in the middle of a write does not
// leave them behind. Once the process is ending (`closed`), no writer starts. Leaked on purpose: it must
// outlive every static destructor.
struct Registry {
    std::mutex mu;
    std::set<std::string> paths;
    bool closed = false;
};
Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;
        std::atexit(&remove_running_temps);  // for an exit() that does not come through end_process
        return reg;
    }();
    return *r;
}
// False (and nothing kept) once the process is ending.
bool track(const std::string& p) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (r.closed) return false;
    r.paths.insert(p);
    return true;
}

// Whether `fd` is still the file that `path` names (a cleaner may have removed it before it was locked).
bool still_named(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The random part of every temporary name: kTempRandomDigits hex digits.
std::string random_part() {
    char raw[kTempRandomDigits / 2];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    return hex_encode(std::string_view(raw, sizeof raw));
}

}  // namespace

std::expected<LockedTemp, std::error_code> create_locked_temp(std::string_view prefix, std::string_view suffix,
                                                              mode_t mode) {
    if (prefix.empty() || names_no_file(prefix) || names_no_file(suffix))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A clash with an existing name, or a file taken for a leftover before it was locked, is retried with a
    // new random part; anything else is the answer.
    for (int attempt = 0;; ++attempt) {
        std::string temp = std::string(prefix) + random_part() + std::string(suffix);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, temp)) {
                if (track(temp)) return LockedTemp{std::move(temp), fd};
                ::unlink(temp.c_str());  // the process is ending: no new writer
                ::close(fd);
                return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            }
            ::close(fd);
        } else if (errno != EEXIST) {
            return std::unexpected(last_error());
        }
        if (attempt == 8) return std::unexpected(std::make_error_code(std::errc::file_exists));
    }
}

std::vector<std::string> remove_abandoned_temps(std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> removed;
    auto slash = prefix.rfind('/');
    const std::string dir(slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash + 1));
    const std::string_view start = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return removed;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Exactly what random_part makes between the two: anything else is a file of the user's, however alike.
        if (name.size() != start.size() + kTempRandomDigits + suffix.size() || !name.starts_with(start) ||
            !name.ends_with(suffix) ||
            name.substr(start.size(), kTempRandomDigits).find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        std::string path = dir + std::string(name);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path) &&
            ::unlink(path.c_str()) == 0)
            removed.push_back(std::move(path));
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

void release_temp(const std::string& path) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.paths.erase(path);
}

void remove_running_temps() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.closed = true;
    for (const auto& p : r.paths) ::unlink(p.c_str());
    r.paths.clear();
}

std::expected<TempSibling, std::error_code> TempSibling::create(const std::string& dest, std::string_view suffix) {
    if (dest.empty() || names_no_file(dest) || names_no_file(suffix))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const std::string prefix = dest + ".";
    remove_abandoned_temps(prefix, suffix);
    auto made = create_locked_temp(prefix, suffix);
    if (!made) return std::unexpected(made.error());
    return TempSibling(dest, std::move(made->path), made->fd);
}

TempSibling::TempSibling(std::string dest, std::string temp, int fd)
    : dest_(std::move(dest)), temp_(std::move(temp)), fd_(fd) {}

TempSibling::TempSibling(TempSibling&& o) noexcept
    : dest_(std::move(o.dest_)), temp_(std::move(o.temp_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.temp_.clear();
}

TempSibling& TempSibling::operator=(TempSibling&& o) noexcept {
    if (this != &o) {
        discard();
        dest_ = std::move(o.dest_);
        temp_ = std::move(o.temp_);
        fd_ = o.fd_;
        o.fd_ = -1;
        o.temp_.clear();
    }
    return *this;
}

TempSibling::~TempSibling() { discard(); }

std::expected<void, std::error_code> TempSibling::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (!write_all(fd_, bytes)) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> TempSibling::commit() {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // Renamed while still open, so the lock keeps cleaners of other writers away until the file has its name.
    std::expected<void, std::error_code> r;
    if (::fsync(fd_) != 0) r = std::unexpected(last_error());
    if (r && ::rename(temp_.c_str(), dest_.c_str()) != 0) r = std::unexpected(last_error());
    if (!r) {
        discard();
        return r;
    }
    ::close(fd_);
    fd_ = -1;
    release_temp(temp_);
    temp_.clear();
    return r;
}

void TempSibling::discard() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        release_temp(temp_);
        temp_.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace common
