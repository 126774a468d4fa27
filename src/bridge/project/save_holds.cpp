/*
 * Counts outstanding holds under a mutex and lets waiters sleep on a condition variable until the
 * count is 0 or their time is up. Holding, releasing and waiting meet in one process-wide
 * instance.
 */
#include "bridge/project/save_holds.hpp"

#include <atomic>

#include "bridge/project/project_files.hpp"
#include "common/log.hpp"

namespace bridge {
namespace {
std::atomic<int64_t> g_wait_ms{15000};
}  // namespace

void SaveHolds::hold() {
    std::lock_guard lk(guard_);
    ++count_;
}

void SaveHolds::release() {
    {
        std::lock_guard lk(guard_);
        // A release can arrive after a time-out has already zeroed the count; without the test the
        // unsigned count would wrap to a huge value.
        if (count_ > 0) --count_;
    }
    released_.notify_all();
}

void SaveHolds::wait_clear(std::chrono::steady_clock::duration limit) {
    // One fixed deadline, so wake-ups that leave holds outstanding do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(guard_);
    while (count_ != 0) {
        if (released_.wait_until(lk, deadline) == std::cv_status::timeout && count_ != 0) {
            common::log::warn(kFsOpsTarget, "project folder: {} save hold(s) timed out", count_);
            count_ = 0;
        }
    }
}

uint32_t SaveHolds::count() const {
    std::lock_guard lk(guard_);
    return count_;
}

SaveHolds& save_holds() {
    static SaveHolds holds;
    return holds;
}

std::chrono::milliseconds hold_wait_limit() { return std::chrono::milliseconds(g_wait_ms.load()); }
void set_hold_wait_limit(std::chrono::milliseconds limit) { g_wait_ms.store(limit.count()); }

void release_project_hold() { save_holds().release(); }

}  // namespace bridge
