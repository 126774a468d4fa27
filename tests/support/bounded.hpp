// Runs a piece of a test in a forked child whose address space may grow by a fixed amount only, so a test
// can show that some work stays within a memory bound without needing the memory an unbounded run takes.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace test_support {

// The process's current virtual size in bytes (VmSize of /proc/self/status).
inline uint64_t address_space_in_use() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmSize:") {
            uint64_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
        std::getline(in, key);
    }
    return 0;
}

// Runs `fn` in a child allowed `extra` bytes of address space beyond what it holds at the start; the
// result is what `fn` answered, false when it threw or the child died.
inline bool within_address_space(uint64_t extra, const std::function<bool()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = address_space_in_use() + extra;
        ::setrlimit(RLIMIT_AS, &lim);
        bool ok = false;
        try {
            ok = fn();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
