// The temporary file of a download: written beside its destination with the digest taken as it is
// written, moved over the destination only when the caller has checked that digest. Called on the
// blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/disk_space.hpp"
#include "common/temp_sibling.hpp"
#include "kelvo/channel.hpp"
#include "session/transfers/chunk_codec.hpp"
#include "session/transfers/transfer_support.hpp"

namespace session {

// The suffixes of the temporary files of the stream and the fast download.
inline constexpr std::string_view kStreamPartSuffix = ".part";
inline constexpr std::string_view kFastPartSuffix = ".fast.part";

// Why a download that claims `size` bytes is refused: past TransferLimits::download_bytes, or leaving less
// than TransferLimits::disk_reserve of the `free` bytes beside `dest` (unknown free space is not checked).
std::optional<std::string> refuse_claimed_size(std::uint64_t size, std::optional<std::uint64_t> free,
                                               std::string_view dest);

// Room for a file of `size` bytes beside `dest`, held in the process's ledger of free space (what other
// downloads hold counts against it); refuse_claimed_size's text when there is none.
Result<common::SpaceClaim> claim_space(const LocalPath& dest, std::uint64_t size);

class PartFile {
public:
    // "create {}: {}" on failure. Without a claim, one with nothing held is made for the file's folder.
    static Result<PartFile> create(const LocalPath& dest, std::string_view suffix,
                                   std::optional<common::SpaceClaim> claim = std::nullopt);

    // The file will hold `total` bytes: room for what is still to come is held; refuse_claimed_size's text
    // when it cannot be.
    std::optional<std::string> hold(std::uint64_t total);
    // Before `n` more bytes are stored: refuse_claimed_size's text when they would leave less than the
    // reserve (and the room other downloads hold) free. Every write of a download asks first.
    std::optional<std::string> room_for(std::uint64_t n);

    // A write in two halves, for callers that run them side by side (each once for the same bytes, after
    // room_for). The operating system's error text on failure.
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
    PartFile(common::TempSibling f, common::SpaceClaim claim, std::string dest_text)
        : file_(std::move(f)), claim_(std::move(claim)), dest_text_(std::move(dest_text)) {}
    common::TempSibling file_;
    common::SpaceClaim claim_;
    std::string dest_text_;
    Md5Stream md5_;
    std::uint64_t written_ = 0;
    std::uint64_t total_ = 0;  // as announced; 0 until then
};

// A PartFile fed from a coroutine in batches: each batch is written and hashed side by side on the blocking
// pool while the caller goes on receiving. At most TransferLimits::part_batches_queued batches are queued:
// the caller waits for room beyond that, so what a download holds stays bounded however fast its bytes
// arrive. The caller (the link thread) never waits for a write: a failure reaches it through an atomic flag.
class PartWriter {
public:
    PartWriter(asio::any_io_executor pool, PartFile part, std::function<void(std::size_t)> before_store = {});
    // Queues a batch (best near TransferLimits::part_batch bytes); the error is that of an earlier write:
    // "write chunk: {}" with the system's text, or "download: " and the free-space refusal.
    asio::awaitable<Result<void>> write(Bytes batch);
    // PartFile::hold after every queued write; "download: " and its refusal.
    asio::awaitable<Result<void>> hold(std::uint64_t total);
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

// md5_hex of the file's content, or none when it cannot be read.
std::optional<std::string> file_md5(const std::string& path);

}  // namespace session
