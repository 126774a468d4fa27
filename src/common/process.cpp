/*
 * Looks programs up in a PATH list, starts them and collects their exit status; it also raises the
 * descriptor limit and ends the process. The ways of starting share start and wait_child and
 * differ in who waits: a detached thread that drops the status, one that hands it to a future, or
 * the caller. A child must be waited for only once, by one of these.
 */
#include "common/process.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/temp_sibling.hpp"

extern char** environ;

namespace common {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<pid_t, std::string> start(const std::string& path, const std::vector<std::string>& args) {
    // c_str() would end at an embedded NUL and name a different file, so such a path is refused.
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string(std::strerror(EINVAL)));
    // Borrows the strings of path and args, which outlive the spawn call; the path goes first and
    // a null pointer must end the list.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Only the standard streams go to the child: descriptors opened without close-on-exec (by us or a
    // library: the server link, a listener, an open file) would otherwise live on in the opener and
    // whatever it starts, keeping sockets and files open after we close them.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return pid;
}

// Blocks until the child ends: an exit with 3 gives 3, a kill by signal 9 gives 137. -1 means no
// status was obtained.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// The first match from the left wins. For "x" in "bin:/opt/a:/usr/bin/", "bin" is skipped, then
// /opt/a/x and /usr/bin/x are tried.
std::optional<std::string> find_program_in(std::string_view name, std::string_view path_list) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    while (true) {
        auto colon = path_list.find(':');
        std::string_view dir = path_list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_list.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    return find_program_in(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::expected<pid_t, std::string> spawn_reaped(const std::string& path, const std::vector<std::string>& args) {
    auto pid = start(path, args);
    if (pid) std::thread([p = *pid] { wait_child(p); }).detach();
    return pid;
}

std::expected<std::future<int>, std::string> spawn_watched(const std::string& path,
                                                          const std::vector<std::string>& args) {
    auto pid = start(path, args);
    if (!pid) return std::unexpected(pid.error());
    std::promise<int> done;
    auto status = done.get_future();
    // The promise moves into the thread, and the future stays usable after it is gone. A failed
    // wait arrives as -1.
    std::thread([p = *pid, done = std::move(done)]() mutable { done.set_value(wait_child(p)); }).detach();
    return status;
}

std::expected<int, std::string> run_wait(const std::string& path, const std::vector<std::string>& args) {
    auto pid = start(path, args);
    if (!pid) return std::unexpected(pid.error());
    int status = wait_child(*pid);
    if (status < 0) return std::unexpected(std::string(std::strerror(ECHILD)));
    return status;
}

}  // namespace common

namespace common {

std::expected<unsigned long, std::error_code> raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (lim.rlim_cur != lim.rlim_max) {
        // Raising the soft limit up to the hard one needs no privilege; the hard limit is passed
        // back unchanged.
        rlimit raised{lim.rlim_max, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        lim = raised;
    }
    return static_cast<unsigned long>(lim.rlim_cur);
}

void end_process(int code) {
    // Also closes the registry of temporary files, so no writer can register a new one while the
    // streams are flushed.
    remove_running_temps();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace common
