// A small file system for disk-full cases: the body runs in a forked child that has a private mount
// namespace with a tmpfs on `at`, so nothing outside the child sees the mount. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// The body's text (a report, empty when all held), or why the mount could not be made.
inline std::expected<std::string, std::string> in_private_mount(const std::filesystem::path& at,
                                                                const std::string& tmpfs_options,
                                                                const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        auto fail = [&](const char* what) { out = std::string("\x01") + what + ": " + std::strerror(errno); };
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
        else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, tmpfs_options.c_str()) != 0) fail("mount tmpfs");
        else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("threw: ") + e.what();
            }
        }
        for (std::string_view rest = out; !rest.empty();) {
            ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally: " + out;
    if (out.starts_with('\x01')) return std::unexpected(out.substr(1));
    return out;
}

}  // namespace test_support
