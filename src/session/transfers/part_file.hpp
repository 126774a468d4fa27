// The temporary file of a download: written beside its destination with the digest taken as it is
// written, moved over the destination only when the caller has checked that digest. Called on the
// blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/temp_sibling.hpp"
#include "kelvo/channel.hpp"
#include "session/transfers/chunk_codec.hpp"
#include "session/transfers/transfer_support.hpp"

namespace session {

// The suffixes of the temporary files of the stream and the fast download.
inline constexpr std::string_view kStreamPartSuffix = ".part";
inline constexpr std::string_view kFastPartSuffix = ".fast.part";

class PartFile {
public:
    // "create {}: {}" on failure.
    static Result<PartFile> create(const LocalPath& dest, std::string_view suffix);

    // The operating system's error text on failure.
    Result<void> write(std::string_view bytes);
    // The two halves of write, for callers that run them side by side (never both on the same bytes twice).
    Result<void> store(std::string_view bytes);
    void hash(std::string_view bytes) { md5_.update(bytes); }
    std::uint64_t written() const { return written_; }
    // The md5 of everything written (once, at the end).
    std::string md5() { return md5_.hex(); }
    // Flushed and renamed over the destination; "rename into place: {}" on failure (the file is removed).
    Result<void> commit();
    void discard() { file_.discard(); }
    const std::string& path() const { return file_.path(); }

private:
    explicit PartFile(common::TempSibling f) : file_(std::move(f)) {}
    common::TempSibling file_;
    Md5Stream md5_;
    std::uint64_t written_ = 0;
};

// A PartFile fed from a coroutine in batches: each batch is written and hashed side by side on the blocking
// pool while the caller goes on receiving. At most kPartBatchesQueued batches are queued: the caller waits
// for room beyond that, so what a download holds stays bounded however fast its bytes arrive.
inline constexpr std::size_t kPartBatch = 2u << 20;
inline constexpr std::size_t kPartBatchesQueued = 3;

class PartWriter {
public:
    PartWriter(asio::any_io_executor pool, PartFile part, std::function<void(std::size_t)> before_store = {});
    // Queues a batch (best near kPartBatch bytes); the error is that of an earlier write ("write chunk: ..."
    // is the caller's).
    asio::awaitable<Result<void>> write(Bytes batch);
    // Waits for every queued write; the md5 of everything written.
    asio::awaitable<Result<std::string>> finish();
    // finish, then moved over the destination.
    asio::awaitable<Result<void>> commit();
    // After every queued write: the file removed, unless it was committed.
    asio::awaitable<void> discard();

private:
    struct Shared;
    asio::awaitable<Result<void>> drain();
    kelvo::detail::Receiver<std::monostate> room_;
    // Writes and the digest go side by side, each in order on its own strand.
    asio::any_io_executor strand_;
    asio::any_io_executor hash_strand_;
    std::shared_ptr<Shared> s_;
};

// The bytes an unprivileged writer may still use on the file system that holds `path`'s folder; none when
// it cannot be asked.
std::optional<std::uint64_t> free_bytes_beside(const std::string& path);

// md5_hex of the file's content, or none when it cannot be read.
std::optional<std::string> file_md5(const std::string& path);

}  // namespace session
