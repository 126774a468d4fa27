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
#include <utility>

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

// A small file system that this process's own threads can use: a child with a private mount namespace
// holds a tmpfs on `at` while the object lives, and path() reaches it through the child's root
// (/proc/<child>/root), so the test's servers and sessions stay in this process. Needs root.
class HeldTmpfs {
public:
    // Why the mount could not be made, if it could not.
    static std::expected<HeldTmpfs, std::string> make(const std::filesystem::path& at, const std::string& options) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
        if (::pipe2(hold, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
        pid_t pid = ::fork();
        if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            // Only system calls here: the other threads of the test are not in the child.
            ::close(ready[0]);
            ::close(hold[1]);
            const char* failed = nullptr;
            if (::unshare(CLONE_NEWNS) != 0) failed = "unshare";
            else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed = "private mounts";
            else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) failed = "mount tmpfs";
            const char* word = failed ? failed : "ok";
            (void)!::write(ready[1], word, std::strlen(word));
            ::close(ready[1]);
            char c;
            while (!failed && ::read(hold[0], &c, 1) != 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char buf[64] = {};
        ssize_t n;
        while ((n = ::read(ready[0], buf, sizeof buf - 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        HeldTmpfs t(pid, hold[1], std::filesystem::path("/proc/" + std::to_string(pid) + "/root") / at.relative_path());
        if (std::string(buf) != "ok") return std::unexpected(std::string(buf) + " failed");
        return t;
    }
    HeldTmpfs(HeldTmpfs&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), hold_(std::exchange(o.hold_, -1)), path_(std::move(o.path_)) {}
    HeldTmpfs& operator=(HeldTmpfs&&) = delete;
    ~HeldTmpfs() {
        if (hold_ >= 0) ::close(hold_);  // the child ends and the mount with it
        int status = 0;
        if (pid_ > 0)
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    HeldTmpfs(pid_t pid, int hold, std::filesystem::path path) : pid_(pid), hold_(hold), path_(std::move(path)) {}
    pid_t pid_ = -1;
    int hold_ = -1;
    std::filesystem::path path_;
};

}  // namespace test_support
