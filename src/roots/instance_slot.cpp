/*
 * Gives the process a number by trying the lock files from 0.lock upwards and keeping the first
 * that flock grants. The kernel drops a lock when its last descriptor closes, so a crashed process
 * frees its slot and the files can stay on disk. Slot 0 is also the answer after a failure, so the
 * result alone does not prove that a lock is held.
 */
#include "roots/instance_slot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"

namespace roots {
namespace {

constexpr std::string_view kTarget = common::log_target::kPaths;

// The lock file of the slot taken; never closed, so the lock lasts until the process ends.
std::atomic<int> g_slot_fd{-1};

std::string errno_text(int e) { return common::error_text(std::error_code(e, std::generic_category())); }

}  // namespace

uint32_t claim_instance_slot(const std::string& data_root) {
    std::string dir = join_path(data_root, "instances");
    if (common::names_no_file(dir)) {
        common::log::warn(kTarget, "instances: cannot create {}: {}", common::lossy_utf8(dir), errno_text(EINVAL));
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        common::log::warn(kTarget, "instances: cannot create {}: {}", common::lossy_utf8(dir), common::error_text(ec));
        return 0;
    }
    for (uint32_t n = 0; n < kInstanceSlots; ++n) {
        std::string lock = join_path(dir, std::to_string(n) + ".lock");
        // O_CLOEXEC keeps the descriptor out of programs this process executes, which would
        // otherwise hold the lock after it ends.
        int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            common::log::warn(kTarget, "instances: cannot open {}: {}", common::lossy_utf8(lock), errno_text(errno));
            return 0;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            int expected = -1;
            if (!g_slot_fd.compare_exchange_strong(expected, fd)) ::close(fd);
            return n;
        }
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        // Another holder means trying the next number; other errors end the search.
        if (e == EWOULDBLOCK) continue;
        common::log::warn(kTarget, "instances: cannot lock {}: {}", common::lossy_utf8(lock), errno_text(e));
        return 0;
    }
    return 0;
}

}  // namespace roots
