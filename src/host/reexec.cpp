/*
 * Rebuilds the argument list from the kernel's record of the command line and replaces the process
 * image, keeping the process id.
 */
#include "host/reexec.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/log.hpp"
#include "common/temp_sibling.hpp"
#include "host/host_log.hpp"

namespace host {

void reexec(const std::string& program) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    std::string cur;
    // A NUL ends each argument, so two in a row yield an empty argument, which is kept.
    for (char c : all) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    std::vector<char*> argv;
    // Taken only once `args` is complete: growing it could move the strings and leave these
    // pointers stale.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv discards unwritten stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // The process ends here as on any exit: the temporary files of writes still running go.
    common::remove_running_temps();
    const std::string path = program.empty() ? "/proc/self/exe" : program;
    execv(path.c_str(), argv.data());
    common::log::error(kHostLog, "restart failed: {}", std::strerror(errno));
}

}  // namespace host
