#include "session/transfers/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/md5.hpp"

namespace session {
namespace {

std::string os_text(int e) { return common::error_text({e, std::generic_category()}); }

FileStamp stamp_of(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// How long ago a file must have been last written for its stamp to be trusted.
constexpr std::int64_t kSettledNs = 2'000'000'000;
// A few recent versions are plenty: the same project is uploaded again and again.
constexpr std::size_t kRemembered = 8;
std::mutex g_digests_mu;
std::deque<std::pair<FileStamp, std::string>> g_digests;

}  // namespace

Result<UploadSource> UploadSource::open(const LocalPath& path) {
    auto fail = [&](int e) { return std::unexpected(fmt::format("upload: read {}: {}", path.text, os_text(e))); };
    if (common::names_no_file(path.bytes)) return fail(EINVAL);
    // Without blocking, checked to be a regular file: a fifo would hang the upload, a device may never end.
    int fd = ::open(path.bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st {};
    int e = 0;
    if (::fstat(fd, &st) != 0) e = errno;
    else if (S_ISDIR(st.st_mode)) e = EISDIR;
    else if (!S_ISREG(st.st_mode)) e = EINVAL;
    if (e) {
        ::close(fd);
        return fail(e);
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return UploadSource(fd, path, stamp_of(st));
}

UploadSource::UploadSource(UploadSource&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), stamp_(o.stamp_) {}

UploadSource::~UploadSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::string UploadSource::failure(const std::string& reason) const {
    return fmt::format("upload: read {}: {}", path_.text, reason);
}

Result<void> UploadSource::read_into(Bytes& frame, std::uint64_t offset, std::size_t n) const {
    const std::size_t at = frame.size();
    frame.resize(at + n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd_, frame.data() + at + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(failure(os_text(errno)));
        if (r == 0) return std::unexpected(failure("the file became shorter while it was uploaded"));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

bool UploadSource::settled() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !(stamp_of(st) == stamp_)) return false;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return now_ns - std::max(stamp_.mtime_ns, stamp_.ctime_ns) > kSettledNs;
}

Result<std::string> UploadSource::digest() const {
    common::Md5Stream md5;
    std::vector<char> buf(1u << 20);
    for (std::uint64_t off = 0; off < stamp_.size;) {
        ssize_t r = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(failure(os_text(errno)));
        if (r == 0) return std::unexpected(failure("the file became shorter while it was read"));
        md5.update(std::string_view(buf.data(), static_cast<std::size_t>(r)));
        off += static_cast<std::uint64_t>(r);
    }
    return md5.hex();
}

std::optional<std::string> remembered_md5(const FileStamp& stamp) {
    std::lock_guard lk(g_digests_mu);
    for (const auto& [s, md5] : g_digests)
        if (s == stamp) return md5;
    return std::nullopt;
}

namespace {
void erase_locked(const FileStamp& stamp) {
    std::erase_if(g_digests, [&](const auto& e) { return e.first == stamp; });
}
}  // namespace

void forget_md5(const FileStamp& stamp) {
    std::lock_guard lk(g_digests_mu);
    erase_locked(stamp);
}

void remember_md5(const FileStamp& stamp, const std::string& md5) {
    std::lock_guard lk(g_digests_mu);
    erase_locked(stamp);
    g_digests.emplace_front(stamp, md5);
    if (g_digests.size() > kRemembered) g_digests.pop_back();
}

}  // namespace session
