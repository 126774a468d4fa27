#include "common/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace common {
namespace {

// What the claims of each file system hold together. An entry, once made, stays (one per file system the
// process ever downloaded to), so a claim can give back what it holds without the lock.
struct Ledger {
    std::mutex mu;  // makes each check and the hold that follows it one step
    std::map<dev_t, std::unique_ptr<std::atomic<std::uint64_t>>> held;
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
    Ledger& l = ledger();
    std::lock_guard lk(l.mu);
    auto& slot = l.held[st.st_dev];
    if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
    return SpaceClaim(folder, slot.get(), reserve);
}

SpaceClaim::SpaceClaim(std::string folder, std::atomic<std::uint64_t>* all, std::uint64_t reserve)
    : folder_(std::move(folder)), all_(all), reserve_(reserve) {}

SpaceClaim::SpaceClaim(SpaceClaim&& o) noexcept
    : folder_(std::move(o.folder_)),
      all_(o.all_),
      reserve_(o.reserve_),
      held_(std::exchange(o.held_, 0)),
      written_(o.written_) {}

SpaceClaim& SpaceClaim::operator=(SpaceClaim&& o) noexcept {
    if (this != &o) {
        release();
        folder_ = std::move(o.folder_);
        all_ = o.all_;
        reserve_ = o.reserve_;
        held_ = std::exchange(o.held_, 0);
        written_ = o.written_;
    }
    return *this;
}

SpaceClaim::~SpaceClaim() { release(); }

void SpaceClaim::release() {
    if (held_ != 0) all_->fetch_sub(std::exchange(held_, 0));
}

// Both checks read the free space under the lock: a write of another claim then either has not reached
// the disk (and is still held) or is already out of the free space; it never counts as room twice. Room
// given back meanwhile without the lock only makes a check stricter than it need be.
std::expected<void, SpaceShortage> SpaceClaim::hold_total(std::uint64_t total) {
    std::lock_guard lk(ledger().mu);
    auto free = free_bytes(folder_);
    if (!free) return std::unexpected(SpaceShortage{0, free.error()});
    const std::uint64_t seen = minus(*free, minus(all_->load(), held_));
    const std::uint64_t need = minus(total, written_);
    if (seen < reserve_ || seen - reserve_ < need) return std::unexpected(SpaceShortage{seen, 0});
    if (need > held_) all_->fetch_add(need - held_);
    else all_->fetch_sub(held_ - need);
    held_ = need;
    return {};
}

std::expected<void, SpaceShortage> SpaceClaim::before_write(std::uint64_t bytes) {
    std::lock_guard lk(ledger().mu);
    auto free = free_bytes(folder_);
    if (!free) return std::unexpected(SpaceShortage{0, free.error()});
    const std::uint64_t seen = minus(*free, minus(all_->load(), held_));
    if (seen < reserve_ || seen - reserve_ < bytes) return std::unexpected(SpaceShortage{seen, 0});
    if (held_ < bytes) {
        all_->fetch_add(bytes - held_);
        held_ = bytes;
    }
    return {};
}

void SpaceClaim::written(std::uint64_t bytes) {
    written_ += bytes;
    const std::uint64_t done = std::min(held_, bytes);
    held_ -= done;
    if (done != 0) all_->fetch_sub(done);
}

}  // namespace common
