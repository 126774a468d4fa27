/*
 * Copies the bytes and permission bits of one regular file. Exclusive mode creates the destination
 * and fails if it exists. Otherwise the copy is built in a temporary file beside the destination
 * and renamed over it, so a reader finds the old or the new content and not a part. A destination
 * that is a link or special file is written in place, without that guarantee.
 */
#include "bridge/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/file_io.hpp"

namespace bridge {
namespace {

// Call it directly after the failing system call, before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// RAII for a plain descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { if (fd >= 0) ::close(fd); }
    int release() { int f = fd; fd = -1; return f; }
};

std::expected<void, std::error_code> pump(int in, int out) {
    std::vector<char> buf(256 * 1024);
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return {};
        const char* p = buf.data();
        size_t left = static_cast<size_t>(n);
        // write may accept fewer bytes than it was given, so the rest is offered again until the
        // buffer is used up.
        while (left > 0) {
            ssize_t w = ::write(out, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
}

// Copies into an open destination, sets the mode and closes it; the descriptor is consumed.
std::expected<void, std::error_code> fill(int in, int out_fd, mode_t mode, bool sync) {
    Fd out(out_fd);
    if (auto r = pump(in, out.fd); !r) return r;
    // The mode given at creation is not enough: open cuts it by the umask (0666 under umask 022
    // becomes 0644) and mkostemp creates the file as 0600.
    if (::fchmod(out.fd, mode) != 0) return std::unexpected(last_error());
    if (sync && ::fsync(out.fd) != 0) return std::unexpected(last_error());
    // release() gives up ownership first, so the destructor cannot close the same number twice.
    // The result matters because close can report a delayed write error.
    if (::close(out.release()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<void, std::error_code> copy_file(const std::string& source, const std::string& dest, CopyMode mode) {
    if (common::names_no_file(source) || common::names_no_file(dest) || dest.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return std::unexpected(last_error());
    struct stat st {};
    // Asks the open descriptor rather than the path, so the type and mode belong to the very file
    // being read.
    if (::fstat(in.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const mode_t perm = st.st_mode & 07777;

    if (mode == CopyMode::exclusive) {
        int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
        if (out < 0) return std::unexpected(last_error());
        auto r = fill(in.fd, out, perm, false);
        if (!r) ::unlink(dest.c_str());  // ours alone: never leave a partial copy behind
        return r;
    }

    struct stat dst {};
    // lstat looks at the link itself; the rename further down would replace the link instead of
    // its target. A missing destination fails here and takes the temporary-file route.
    if (::lstat(dest.c_str(), &dst) == 0 && !S_ISREG(dst.st_mode)) {
        // A link or a special file is written through, as a plain copy would.
        int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
        if (out < 0) return std::unexpected(last_error());
        return fill(in.fd, out, perm, false);
    }
    auto slash = dest.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
    std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
    // The temporary file sits in the destination's folder because rename cannot cross file
    // systems. "/a/b.txt" gives "/a/.b.txt.tmp-XXXXXX", and a bare "b.txt" gives
    // "./.b.txt.tmp-XXXXXX".
    std::string tmpl = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-XXXXXX";
    int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0) return std::unexpected(last_error());
    // Synced before the rename, so the new name does not reach the disk ahead of the data it
    // stands for.
    auto r = fill(in.fd, out, perm, true);
    if (r && ::rename(tmpl.c_str(), dest.c_str()) != 0) r = std::unexpected(last_error());
    if (!r) ::unlink(tmpl.c_str());
    return r;
}

}  // namespace bridge
