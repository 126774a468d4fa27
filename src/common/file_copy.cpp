/*
 * Copies a regular file's bytes and permission bits to a destination in one of three modes. The
 * source is opened and checked before the destination is touched, and pump() then moves the data.
 * Exclusive mode creates, closes and, on failure, removes the destination here; the two replacing
 * modes pass the same copying step to the helpers of file_io, which own the output descriptor.
 */
#include "common/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/file_io.hpp"

namespace common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// RAII for a plain descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// Copies from the current offset of `in` until end of file, through one 256 KiB buffer. It closes
// neither descriptor.
std::expected<void, std::error_code> pump(int in, int out) {
    std::vector<char> buf(256 * 1024);
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return {};
        if (!common::write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))))
            return std::unexpected(last_error());
    }
}

}  // namespace

std::expected<void, std::error_code> copy_file(const std::string& source, const std::string& dest, CopyMode mode) {
    if (common::names_no_file(source) || common::names_no_file(dest) || dest.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Non-blocking open: a fifo (or a device) as the source is refused below instead of stalling the caller.
    Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Keeps the set-user-ID, set-group-ID and sticky bits as well as the nine access bits.
    const mode_t perm = st.st_mode & 07777;

    auto copy_into = [&in](int out) { return pump(in.fd, out); };
    if (mode == CopyMode::exclusive) {
        int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
        // Returns before the unlink below: with O_EXCL a failure here can mean that the file
        // belongs to someone else.
        if (out < 0) return std::unexpected(last_error());
        auto r = copy_into(out);
        // The umask may have removed bits from `perm` at open, so they are set again once the data
        // is in.
        if (r && ::fchmod(out, perm) != 0) r = std::unexpected(last_error());
        // A write error may surface only at close, so it counts as a failed copy, but it does not
        // hide an earlier error.
        if (::close(out) != 0 && r) r = std::unexpected(last_error());
        if (!r) ::unlink(dest.c_str());  // ours alone: never leave a partial copy behind
        return r;
    }
    if (mode == CopyMode::replace_entry) return common::replace_entry_with(dest, perm, copy_into);
    return common::replace_file_with(dest, perm, copy_into);
}

}  // namespace common
