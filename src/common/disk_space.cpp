#include "common/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace common {
namespace {

// What the claims of each file system hold together.
struct Ledger {
    std::mutex mu;
    std::map<dev_t, std::uint64_t> held;
};
Ledger& ledger() {
    static Ledger* l = new Ledger;  // outlives every download, even at exit
    return *l;
}

std::expected<std::uint64_t, int> free_bytes(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::expected<SpaceClaim, int> SpaceClaim::open(const std::string& folder, std::uint64_t reserve) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno);
    return SpaceClaim(folder, st.st_dev, reserve);
}

SpaceClaim::SpaceClaim(std::string folder, dev_t dev, std::uint64_t reserve)
    : folder_(std::move(folder)), dev_(dev), reserve_(reserve), live_(true) {}

SpaceClaim::SpaceClaim(SpaceClaim&& o) noexcept
    : folder_(std::move(o.folder_)),
      dev_(o.dev_),
      reserve_(o.reserve_),
      held_(std::exchange(o.held_, 0)),
      written_(o.written_),
      live_(std::exchange(o.live_, false)) {}

SpaceClaim& SpaceClaim::operator=(SpaceClaim&& o) noexcept {
    if (this != &o) {
        release();
        folder_ = std::move(o.folder_);
        dev_ = o.dev_;
        reserve_ = o.reserve_;
        held_ = std::exchange(o.held_, 0);
        written_ = o.written_;
        live_ = std::exchange(o.live_, false);
    }
    return *this;
}

SpaceClaim::~SpaceClaim() { release(); }

void SpaceClaim::release() {
    if (!live_) return;
    live_ = false;
    Ledger& l = ledger();
    std::lock_guard lk(l.mu);
    auto it = l.held.find(dev_);
    if (it == l.held.end()) return;
    it->second = minus(it->second, held_);
    held_ = 0;
    if (it->second == 0) l.held.erase(it);
}

std::uint64_t SpaceClaim::held() const {
    std::lock_guard lk(ledger().mu);
    return held_;
}

// Both checks read the free space under the lock: a write of another claim then either has not reached
// the disk (and is still held) or is already out of the free space, never counted twice as room.
std::expected<void, SpaceShortage> SpaceClaim::hold_total(std::uint64_t total) {
    Ledger& l = ledger();
    std::lock_guard lk(l.mu);
    auto free = free_bytes(folder_);
    if (!free) return std::unexpected(SpaceShortage{0, free.error()});
    std::uint64_t& all = l.held[dev_];
    const std::uint64_t seen = minus(*free, all - held_);
    const std::uint64_t need = minus(total, written_);
    if (seen < reserve_ || seen - reserve_ < need) {
        if (all == 0) l.held.erase(dev_);
        return std::unexpected(SpaceShortage{seen, 0});
    }
    all = all - held_ + need;
    held_ = need;
    if (all == 0) l.held.erase(dev_);
    return {};
}

std::expected<void, SpaceShortage> SpaceClaim::before_write(std::uint64_t bytes) {
    Ledger& l = ledger();
    std::lock_guard lk(l.mu);
    auto free = free_bytes(folder_);
    if (!free) return std::unexpected(SpaceShortage{0, free.error()});
    std::uint64_t& all = l.held[dev_];
    const std::uint64_t seen = minus(*free, all - held_);
    if (seen < reserve_ || seen - reserve_ < bytes) {
        if (all == 0) l.held.erase(dev_);
        return std::unexpected(SpaceShortage{seen, 0});
    }
    if (held_ < bytes) {
        all += bytes - held_;
        held_ = bytes;
    }
    if (all == 0) l.held.erase(dev_);
    return {};
}

void SpaceClaim::written(std::uint64_t bytes) {
    Ledger& l = ledger();
    std::lock_guard lk(l.mu);
    written_ += bytes;
    const std::uint64_t done = std::min(held_, bytes);
    held_ -= done;
    auto it = l.held.find(dev_);
    if (it == l.held.end()) return;
    it->second = minus(it->second, done);
    if (it->second == 0) l.held.erase(it);
}

}  // namespace common
