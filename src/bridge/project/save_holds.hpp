// SaveHolds: the count of background saves the page has announced and that have not finished yet.
// Lock order: ProjectLock, then the guard of SaveHolds; a waiter releases the guard before it takes
// ProjectLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bridge {

class SaveHolds {
public:
    void hold();
    // One less (never below 0); wakes every waiter.
    void release();
    // Waits until the count is 0, at most `limit`; on the deadline logs the time-out warning and drops every
    // outstanding hold.
    void wait_clear(std::chrono::steady_clock::duration limit);
    uint32_t count() const;

private:
    mutable std::mutex guard_;
    std::condition_variable released_;
    uint32_t count_ = 0;
};

// The process's one instance.
SaveHolds& save_holds();

// How long the project-folder operations wait for holds (15 s; tests shorten it).
std::chrono::milliseconds hold_wait_limit();
void set_hold_wait_limit(std::chrono::milliseconds limit);

void release_project_hold();

}  // namespace bridge
