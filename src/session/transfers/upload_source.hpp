// The local file of an upload: opened once, read chunk by chunk straight into the frames that carry it,
// and the memory of its digest, so an unchanged file is not read twice to learn it is already on the
// server. Reads run on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/frame.hpp"
#include "session/transfers/transfer_support.hpp"

namespace session {

// What identifies one version of a file's content: the same values mean the same bytes.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

class UploadSource {
public:
    // "upload: read {path}: {reason}" on failure; only regular files are read.
    static Result<UploadSource> open(const LocalPath& path);
    UploadSource(UploadSource&& o) noexcept;
    UploadSource& operator=(UploadSource&&) = delete;
    ~UploadSource();

    const FileStamp& stamp() const { return stamp_; }
    std::uint64_t size() const { return stamp_.size; }
    // `frame` (a header and the name already in it) grown by the `n` bytes at `offset`, read from the file.
    // Fails when the file ended early or cannot be read.
    Result<void> read_into(Bytes& frame, std::uint64_t offset, std::size_t n) const;
    // Whether the file still is the version opened (nothing written to it meanwhile) and old enough for its
    // stamp to tell it apart from a later write: file times are coarse, so a write within the same tick
    // as the last one could leave the stamp as it was.
    bool settled() const;
    // The digest of the whole file, read block by block.
    Result<std::string> digest() const;

private:
    UploadSource(int fd, LocalPath path, FileStamp stamp) : fd_(fd), path_(std::move(path)), stamp_(stamp) {}
    std::string failure(const std::string& reason) const;
    int fd_ = -1;
    LocalPath path_;
    FileStamp stamp_;
};

// The digest remembered for this version of a file, if one was taken.
std::optional<std::string> remembered_md5(const FileStamp& stamp);
void remember_md5(const FileStamp& stamp, const std::string& md5);
void forget_md5(const FileStamp& stamp);

}  // namespace session
