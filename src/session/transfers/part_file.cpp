/*
 * Stores a download in a temporary file beside its destination while a claim on free disk space is
 * kept for it. A batch given to PartWriter waits for a token, then goes to two strands of the
 * blocking pool, one storing it through PartFile and one hashing it. Both strands share one state
 * object, which also keeps the first failure for the caller to pick up later. The expected order
 * is hold once the size is known, the writes, finish for the digest, then commit or discard.
 */
#include "session/transfers/part_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/md5.hpp"
#include "session/transfers/transfer_limits.hpp"

namespace session {

namespace {

// "a/b" gives "a" and "/b" gives "/"; a bare "b" has no slash and gives ".", the working folder.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> refuse_claimed_size(std::uint64_t size, std::optional<std::uint64_t> free,
                                               std::string_view dest) {
    if (size > kTransferLimits.download_bytes) return fmt::format("the server claims {} bytes, more than {} bytes", size, kTransferLimits.download_bytes);
    // The reserve is compared first because the subtraction is unsigned and would wrap to a huge
    // number. With a reserve of 100 and 250 free, 150 bytes pass and 151 are refused; with 60 free
    // everything is refused.
    if (free && (*free < kTransferLimits.disk_reserve || size > *free - kTransferLimits.disk_reserve))
        return fmt::format("the server claims {} bytes, but only {} bytes are free beside {}", size, *free, dest);
    return std::nullopt;
}

namespace {

// The claim's answer as refuse_claimed_size words it; free space that cannot be read is not checked.
std::optional<std::string> refusal(std::expected<void, common::SpaceShortage> held, std::uint64_t size,
                                   std::string_view dest) {
    // Only error 0 means a real shortage; another value means the free space could not be read.
    if (held || held.error().error != 0) return std::nullopt;
    return refuse_claimed_size(size, held.error().free, dest);
}

}  // namespace

Result<common::SpaceClaim> claim_space(const LocalPath& dest, std::uint64_t size) {
    // The fixed limit needs no disk access, so it is tested with unknown free space before a claim
    // is opened.
    if (auto past = refuse_claimed_size(size, std::nullopt, dest.text)) return std::unexpected(*past);
    auto claim = common::SpaceClaim::open(folder_of(dest.bytes), kTransferLimits.disk_reserve);
    if (!claim) return std::unexpected(fmt::format("free space beside {}: {}", dest.text, std::strerror(claim.error())));
    if (auto no = refusal(claim->hold_total(size), size, dest.text)) return std::unexpected(*no);
    return std::move(*claim);
}

Result<PartFile> PartFile::create(const LocalPath& dest, std::string_view suffix, std::optional<common::SpaceClaim> claim) {
    // Either way of downloading cleans up after the other too: the next download may not take the same way.
    for (std::string_view other : {kStreamPartSuffix, kFastPartSuffix})
        if (other != suffix) common::remove_abandoned_temps(dest.bytes + ".", other);
    // A claim passed in keeps the room it already holds; a new one is opened on the destination's
    // folder, where the temporary file will also lie.
    if (!claim) {
        auto made = common::SpaceClaim::open(folder_of(dest.bytes), kTransferLimits.disk_reserve);
        if (!made) return std::unexpected(fmt::format("create {}.*{}: {}", dest.text, suffix, std::strerror(made.error())));
        claim.emplace(std::move(*made));
    }
    auto f = common::TempSibling::create(dest.bytes, suffix);
    if (!f) return std::unexpected(fmt::format("create {}.*{}: {}", dest.text, suffix, common::error_text(f.error())));
    return PartFile(std::move(*f), std::move(*claim), dest.text);
}

std::optional<std::string> PartFile::hold(std::uint64_t total) {
    if (auto past = refuse_claimed_size(total, std::nullopt, dest_text_)) return past;
    if (auto no = refusal(claim_.hold_total(total), total, dest_text_)) return no;
    // Set only once the room is held, so a refused total leaves the earlier one in place.
    total_ = total;
    return std::nullopt;
}

std::optional<std::string> PartFile::room_for(std::uint64_t n) {
    // The size named in a refusal is the announced total, or the size this write would reach if
    // that is larger. With 300 bytes written and 50 to come it is 350 when nothing was announced,
    // and 1000 when 1000 was.
    return refusal(claim_.before_write(n), std::max(total_, written_ + n), dest_text_);
}

Result<void> PartFile::store(std::string_view bytes) {
    auto r = file_.write(bytes);
    claim_.written(bytes.size());
    if (!r) return std::unexpected(common::error_text(r.error()));
    // Only successful writes count, so room_for builds on bytes that were really stored.
    written_ += bytes.size();
    return {};
}

Result<void> PartFile::commit() {
    auto r = file_.commit();
    if (!r) return std::unexpected(fmt::format("rename into place: {}", common::error_text(r.error())));
    return {};
}

// Queued jobs hold this by shared_ptr, so it outlives the PartWriter until the last of them has
// run.
struct PartWriter::Shared {
    Shared(PartFile p, std::function<void(std::size_t)> pace) : part(std::move(p)), before_store(std::move(pace)) {}
    // The file, the digest and `error` are used on the writer's strands only; the link thread reads
    // `failed` and, once it is set, `error`, which never changes again.
    PartFile part;
    // Runs on the writing strand with the batch's size just before it is stored. Time spent here
    // delays later writes and the return of tokens, and so slows the caller; hashing goes on. May
    // be empty.
    std::function<void(std::size_t)> before_store;
    std::optional<std::string> error;  // the first failure; later writes are skipped
    std::atomic<bool> failed{false};
    kelvo::detail::Sender<std::monostate> room;  // one token per batch that may be queued
    // The text must be in place before the flag: the release store pairs with the acquire load in
    // outcome, so a thread that sees the flag also sees the whole text.
    void fail(std::string text) {
        error = std::move(text);
        failed.store(true, std::memory_order_release);
    }
    Result<void> outcome() const {
        if (failed.load(std::memory_order_acquire)) return std::unexpected(*error);
        return {};
    }
};

namespace {
// A queued batch: its token goes back once it is both written and hashed.
struct Batch {
    Bytes bytes;
    // One count for each strand's job. Whichever finishes second takes it from 1 to 0 and returns
    // the token, so the bytes of a batch still in use keep counting against the limit.
    std::atomic<int> pending{2};
    kelvo::detail::Sender<std::monostate> room;
    void done() {
        if (--pending == 0) (void)room.try_send(std::monostate{});
    }
};
}  // namespace

PartWriter::PartWriter(asio::any_io_executor pool, PartFile part, std::function<void(std::size_t)> before_store)
    : strand_(asio::make_strand(pool)),
      hash_strand_(asio::make_strand(pool)),
      s_(std::make_shared<Shared>(std::move(part), std::move(before_store))) {
    auto [tx, rx] = kelvo::detail::make_channel<std::monostate>(kTransferLimits.part_batches_queued);
    // The channel starts full, and a token goes back only after it was taken out, so try_send
    // finds a place. With 4 tokens, a fifth write waits until one batch is done on both strands.
    for (std::size_t i = 0; i < kTransferLimits.part_batches_queued; ++i) (void)tx.try_send(std::monostate{});
    s_->room = std::move(tx);
    room_ = std::move(rx);
}

// Success means queued, not stored: a failure shows up in a later write, hold or finish. Await
// each write before starting the next, since the order of posting is the order in the file and in
// the digest.
asio::awaitable<Result<void>> PartWriter::write(Bytes bytes) {
    if (auto failed = s_->outcome(); !failed) co_return failed;
    if (bytes.empty()) co_return Result<void>{};
    auto token = co_await room_.receive();
    if (!token.item) co_return std::unexpected(std::string("writer stopped"));
    auto b = std::make_shared<Batch>();
    b->bytes = std::move(bytes);
    b->room = s_->room;
    asio::post(strand_, [s = s_, b]() {
        const std::string_view data(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
        // Relaxed is enough here, as the flag is set only by jobs of this same strand, which run
        // one after another.
        if (!s->failed.load(std::memory_order_relaxed)) {
            if (auto no = s->part.room_for(data.size())) {
                s->fail("download: " + *no);
            } else {
                if (s->before_store) s->before_store(data.size());
                if (auto r = s->part.store(data); !r) s->fail("write chunk: " + r.error());
            }
        }
        // Reached after a skipped or failed write too; otherwise tokens would be lost and the
        // caller could wait for room forever.
        b->done();
    });
    // Hashing goes on after a failed write. That digest is never handed out, because finish
    // returns the error first.
    asio::post(hash_strand_, [s = s_, b]() {
        s->part.hash(std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size()));
        b->done();
    });
    co_return Result<void>{};
}

// Runs on the writing strand, so the counters of PartFile are not touched from two threads. A
// refusal goes to the caller alone and does not set the failure flag; stopping is up to the
// caller.
asio::awaitable<Result<void>> PartWriter::hold(std::uint64_t total) {
    auto job = [s = s_, total]() -> Result<void> {
        if (auto failed = s->outcome(); !failed) return failed;
        if (auto no = s->part.hold(total)) return std::unexpected("download: " + *no);
        return {};
    };
    co_return co_await run_blocking(strand_, std::move(job));
}

asio::awaitable<Result<void>> PartWriter::drain() {
    // Each runs after every job queued on its strand before it.
    auto hashed = []() { return true; };
    co_await run_blocking(hash_strand_, std::move(hashed));
    // The outcome is read on the writing strand, behind the last queued write, so that write's
    // failure is included.
    auto barrier = [s = s_]() { return s->outcome(); };
    co_return co_await run_blocking(strand_, std::move(barrier));
}

asio::awaitable<Result<std::string>> PartWriter::finish() {
    auto done = co_await drain();
    if (!done) co_return std::unexpected(done.error());
    // The digest belongs to the hashing strand, so it is read there, after drain has let every
    // queued batch through.
    auto digest = [s = s_]() { return s->part.md5(); };
    co_return co_await run_blocking(hash_strand_, std::move(digest));
}

// Does not look at earlier failures itself: call it only after finish has succeeded and its digest
// has been checked.
asio::awaitable<Result<void>> PartWriter::commit() {
    auto job = [s = s_]() { return s->part.commit(); };
    co_return co_await run_blocking(strand_, std::move(job));
}

// Queued behind the writes, so the file is not removed while one is being stored. A hash job still
// running uses only its batch and the digest.
asio::awaitable<void> PartWriter::discard() {
    auto job = [s = s_]() {
        s->part.discard();
        return true;
    };
    co_await run_blocking(strand_, std::move(job));
}

std::optional<std::string> file_md5(const std::string& path) {
    auto d = common::md5_of_file(path);
    if (!d) return std::nullopt;
    return common::md5_hex(*d);
}

}  // namespace session
