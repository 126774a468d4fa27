/*
 * Reads the upload's local file through one descriptor that the object owns from open() to its
 * destructor. The size is taken once at opening, and digest() and the chunk reads rely on it, so a
 * file that shrinks later is reported as an error. Both readers use pread with explicit offsets
 * and keep no file position between calls.
 */
#include "session/transfers/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/md5.hpp"

namespace session {
namespace {

std::string os_text(int e) { return common::error_text({e, std::generic_category()}); }

}  // namespace

Result<UploadSource> UploadSource::open(const LocalPath& path) {
    auto fail = [&](int e) { return std::unexpected(fmt::format("upload: read {}: {}", path.text, os_text(e))); };
    if (common::names_no_file(path.bytes)) return fail(EINVAL);
    // Without blocking, checked to be a regular file: a fifo would hang the upload, a device may never end.
    int fd = ::open(path.bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st {};
    // Keeps the error number, because close() below may overwrite errno.
    int e = 0;
    if (::fstat(fd, &st) != 0) e = errno;
    else if (S_ISDIR(st.st_mode)) e = EISDIR;
    else if (!S_ISREG(st.st_mode)) e = EINVAL;
    if (e) {
        ::close(fd);
        return fail(e);
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return UploadSource(fd, path, static_cast<std::uint64_t>(st.st_size));
}

// The source's descriptor becomes -1, so that its destructor does not close the file the new
// object now owns.
UploadSource::UploadSource(UploadSource&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), size_(o.size_) {}

UploadSource::~UploadSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::string UploadSource::failure(const std::string& reason) const {
    return fmt::format("upload: read {}: {}", path_.text, reason);
}

Result<void> UploadSource::read_into(Bytes& frame, std::uint64_t offset, std::size_t n) const {
    // New bytes go behind what the frame already holds. The frame stays grown after a failed read,
    // so it must not be sent then.
    const std::size_t at = frame.size();
    frame.resize(at + n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd_, frame.data() + at + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(failure(os_text(errno)));
        // Without this, a read at the end of the file would return 0 for ever and the loop would
        // not finish.
        if (r == 0) return std::unexpected(failure("the file became shorter while it was uploaded"));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

Result<std::string> UploadSource::digest() const {
    common::Md5Stream md5;
    std::vector<char> buf(1u << 20);
    for (std::uint64_t off = 0; off < size_;) {
        ssize_t r = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(failure(os_text(errno)));
        if (r == 0) return std::unexpected(failure("the file became shorter while it was read"));
        md5.update(std::string_view(buf.data(), static_cast<std::size_t>(r)));
        // Advances by what was really read, so a short read goes on at the right byte.
        off += static_cast<std::uint64_t>(r);
    }
    return md5.hex();
}

}  // namespace session
