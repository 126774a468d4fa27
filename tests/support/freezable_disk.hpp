// A small ext4 file system on a loop device whose writes can be stopped: freeze() makes every write to it
// wait (as a stalled disk does) until thaw(). A child with a private mount namespace holds the mount while
// the object lives, and path() reaches it through the child's root (/proc/<child>/root). The child does the
// freezing, and thaws on its own when this process goes away or a freeze outlasts its limit, so a failed
// test never leaves writers stuck. Needs root, /dev/loop-control and mkfs.ext4.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace test_support {

class FreezableDisk {
public:
    // `image` is created (sparse) with `mib` MiB and formatted; `at` is an existing empty folder.
    static std::expected<FreezableDisk, std::string> make(const std::filesystem::path& image,
                                                          const std::filesystem::path& at, int mib,
                                                          std::chrono::milliseconds longest_freeze) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that thawed and ended on its own must not end the test
        std::filesystem::remove(image);
        if (std::system(("truncate -s " + std::to_string(mib) + "M '" + image.string() + "' && mkfs.ext4 -q -F '" +
                         image.string() + "' >/dev/null 2>&1")
                            .c_str()) != 0)
            return std::unexpected(std::string("mkfs.ext4 failed"));
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0)
            return std::unexpected(std::string("pipe: ") + std::strerror(errno));
        pid_t pid = ::fork();
        if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            // Only system calls here: the other threads of the test are not in the child.
            ::close(up[0]);
            ::close(down[1]);
            serve(image.c_str(), at.c_str(), up[1], down[0], static_cast<int>(longest_freeze.count()));
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        FreezableDisk d(pid, down[1], up[0],
                        std::filesystem::path("/proc/" + std::to_string(pid) + "/root") / at.relative_path());
        if (char c = d.ask('?'); c != 'k') return std::unexpected(std::string("mount failed (") + c + ")");
        return d;
    }
    FreezableDisk(FreezableDisk&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), to_(std::exchange(o.to_, -1)), from_(std::exchange(o.from_, -1)),
          path_(std::move(o.path_)) {}
    FreezableDisk& operator=(FreezableDisk&&) = delete;
    ~FreezableDisk() {
        if (to_ >= 0) ::close(to_);  // the child thaws, and the mount ends with it
        if (from_ >= 0) ::close(from_);
        int status = 0;
        if (pid_ > 0)
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
    }
    const std::filesystem::path& path() const { return path_; }
    bool freeze() { return ask('f') == 'k'; }
    bool thaw() { return ask('t') == 'k'; }

private:
    FreezableDisk(pid_t pid, int to, int from, std::filesystem::path path)
        : pid_(pid), to_(to), from_(from), path_(std::move(path)) {}

    char ask(char c) {
        char answer = 'x';
        if (::write(to_, &c, 1) != 1) return answer;
        while (::read(from_, &answer, 1) < 0 && errno == EINTR) {
        }
        return answer;
    }

    static void serve(const char* image, const char* at, int up, int down, int longest_freeze_ms) {
        char state = 'k';
        int dir = -1;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            state = 'n';
        } else {
            int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            int n = ctl >= 0 ? ::ioctl(ctl, LOOP_CTL_GET_FREE) : -1;
            std::string dev = "/dev/loop" + std::to_string(n);
            int loop = n >= 0 ? ::open(dev.c_str(), O_RDWR | O_CLOEXEC) : -1;
            int file = ::open(image, O_RDWR | O_CLOEXEC);
            loop_config cfg{};
            cfg.fd = static_cast<__u32>(file);
            cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;  // the device goes with the mount
            if (loop < 0 || file < 0 || ::ioctl(loop, LOOP_CONFIGURE, &cfg) != 0) state = 'l';
            else if (::mount(dev.c_str(), at, "ext4", 0, nullptr) != 0) state = 'm';
            else if ((dir = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) state = 'o';
            if (file >= 0) ::close(file);
            if (loop >= 0) ::close(loop);
            if (ctl >= 0) ::close(ctl);
        }
        bool frozen = false;
        for (char c; state == 'k';) {
            pollfd p{down, POLLIN, 0};
            int ready = ::poll(&p, 1, frozen ? longest_freeze_ms : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0 || ::read(down, &c, 1) != 1) break;  // too long frozen, or the test is gone
            char answer = 'k';
            if (c == 'f') answer = ::ioctl(dir, FIFREEZE, 0) == 0 ? (frozen = true, 'k') : 'e';
            if (c == 't') answer = ::ioctl(dir, FITHAW, 0) == 0 ? (frozen = false, 'k') : 'e';
            if (::write(up, &answer, 1) != 1) break;
        }
        if (frozen) ::ioctl(dir, FITHAW, 0);
        if (state != 'k') (void)!::write(up, &state, 1);
        if (dir >= 0) ::close(dir);
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::filesystem::path path_;
};

}  // namespace test_support
