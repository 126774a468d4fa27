// The local file of an upload: opened, hashed or read chunk by chunk straight into the frames that carry it.
// Reads run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "kelvo/frame.hpp"
#include "session/transfers/transfer_support.hpp"

namespace session {

class UploadSource {
public:
    // "upload: read {path}: {reason}" on failure; only regular files are read.
    static Result<UploadSource> open(const LocalPath& path);
    UploadSource(UploadSource&& o) noexcept;
    UploadSource& operator=(UploadSource&&) = delete;
    ~UploadSource();

    std::uint64_t size() const { return size_; }
    // `frame` (a header and the name already in it) grown by the `n` bytes at `offset`, read from the file.
    // Fails when the file ended early or cannot be read.
    Result<void> read_into(Bytes& frame, std::uint64_t offset, std::size_t n) const;
    // The digest of the whole file, read block by block.
    Result<std::string> digest() const;

private:
    UploadSource(int fd, LocalPath path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
    std::string failure(const std::string& reason) const;
    int fd_ = -1;
    LocalPath path_;
    std::uint64_t size_ = 0;
};

}  // namespace session
