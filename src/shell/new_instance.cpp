/*
 * Launches another process of the program and returns once it has been spawned, without waiting
 * for it to finish. Failures up to and including the spawn come back as text; the child's exit
 * status is collected in the background and dropped.
 */
#include "shell/new_instance.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"

extern char** environ;

namespace shell {

std::expected<void, std::string> open_new_instance() {
    std::string exe;
    if (const char* image = std::getenv("APPIMAGE")) {
        exe = image;
    } else {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
        // counts as a failure.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::unexpected(std::string("newWindow: no executable path"));
        exe.assign(buf, static_cast<size_t>(n));
    }
    if (exe.find('\0') != std::string::npos)
        return std::unexpected(fmt::format("newWindow: {}: {}", common::lossy_utf8(exe), std::strerror(EINVAL)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(fmt::format("newWindow: {}: {}", common::lossy_utf8(exe), std::strerror(rc)));
    // Without a waitpid the finished child would stay a zombie; the loop repeats only when a
    // signal interrupts the wait.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace shell
