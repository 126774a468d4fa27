#include "common/temp_sibling.hpp"

#include <fcntl.h>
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

// Paths of the temporary files not yet committed or removed, so an exit in the middle of a transfer
// does not leave them behind. Leaked on purpose: it must outlive every static destructor.
struct Registry {
    std::mutex mu;
    std::set<std::string> paths;
};
Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;
        std::atexit(&remove_open_temp_siblings);
        return reg;
    }();
    return *r;
}
void track(const std::string& p) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.paths.insert(p);
}
void untrack(const std::string& p) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.paths.erase(p);
}

std::string random_part() {
    char raw[6];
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

void remove_open_temp_siblings() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (const auto& p : r.paths) ::unlink(p.c_str());
    r.paths.clear();
}

std::expected<TempSibling, std::error_code> TempSibling::create(const std::string& dest, std::string_view suffix) {
    if (dest.empty() || names_no_file(dest) || names_no_file(suffix))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A clash with an existing name is retried with a new random part; anything else is the answer.
    for (int attempt = 0;; ++attempt) {
        std::string temp = dest + "." + random_part() + std::string(suffix);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            track(temp);
            return TempSibling(dest, std::move(temp), fd);
        }
        if (errno != EEXIST || attempt == 8) return std::unexpected(last_error());
    }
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
    std::expected<void, std::error_code> r;
    if (::fsync(fd_) != 0) r = std::unexpected(last_error());
    if (::close(fd_) != 0 && r) r = std::unexpected(last_error());
    fd_ = -1;
    if (r && ::rename(temp_.c_str(), dest_.c_str()) != 0) r = std::unexpected(last_error());
    if (!r) {
        discard();
        return r;
    }
    untrack(temp_);
    temp_.clear();
    return r;
}

void TempSibling::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        untrack(temp_);
        temp_.clear();
    }
}

}  // namespace common
