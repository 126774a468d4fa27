/*
 * Writes bytes to a temporary file beside a destination, keeps an MD5 of them and renames the file
 * into place on commit. PartFile does this directly; PartWriter spreads it over a pool, with one
 * strand for file work and one for hashing, so a block can be stored and hashed at the same time.
 * Its jobs work on one Shared object. Callers write(), then finish() for the digest, then commit()
 * or discard().
 */
#include "session/part_file.hpp"

#include <atomic>
#include <mutex>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"

namespace session {

Result<PartFile> PartFile::create(const LocalPath& dest, std::string_view suffix) {
    auto f = common::TempSibling::create(dest.bytes, suffix);
    if (!f) return std::unexpected(fmt::format("create {}.*{}: {}", dest.text, suffix, common::error_text(f.error())));
    return PartFile(std::move(*f));
}

// Bytes are hashed only once they are stored, so a failed write leaves the digest as it was.
Result<void> PartFile::write(std::string_view bytes) {
    auto r = store(bytes);
    if (r) hash(bytes);
    return r;
}

Result<void> PartFile::store(std::string_view bytes) {
    auto r = file_.write(bytes);
    if (!r) return std::unexpected(common::error_text(r.error()));
    written_ += bytes.size();
    return {};
}

Result<void> PartFile::commit() {
    auto r = file_.commit();
    if (!r) return std::unexpected(fmt::format("rename into place: {}", common::error_text(r.error())));
    return {};
}

namespace {
constexpr std::size_t kMaxQueued = 32u << 20;
}

// Every queued job holds a shared_ptr to this, so the file outlives the PartWriter until the last
// job has run.
struct PartWriter::Shared {
    explicit Shared(PartFile p) : part(std::move(p)) {}
    PartFile part;
    std::mutex mu;       // the file and `error`
    std::mutex hash_mu;  // the digest
    std::optional<std::string> error;  // the first write failure; later writes are skipped
    std::atomic<std::size_t> queued{0};  // bytes still to be written plus bytes still to be hashed
};

PartWriter::PartWriter(asio::any_io_executor pool, PartFile part)
    : strand_(asio::make_strand(pool)),
      hash_strand_(asio::make_strand(pool)),
      s_(std::make_shared<Shared>(std::move(part))) {}

asio::awaitable<Result<void>> PartWriter::write(Bytes bytes, std::size_t offset) {
    const std::size_t n = bytes.size() - offset;
    auto b = std::make_shared<const Bytes>(std::move(bytes));
    const std::string_view data(reinterpret_cast<const char*>(b->data()) + offset, n);
    // Counted twice, once per job, and raised before posting so that neither job can subtract
    // first and wrap the counter below zero.
    s_->queued += 2 * n;
    asio::post(strand_, [s = s_, b, data]() {
        {
            std::lock_guard lk(s->mu);
            if (!s->error) {
                auto r = s->part.store(data);
                if (!r) s->error = r.error();
            }
        }
        s->queued -= data.size();
    });
    asio::post(hash_strand_, [s = s_, b, data]() {
        {
            std::lock_guard lk(s->hash_mu);
            s->part.hash(data);
        }
        s->queued -= data.size();
    });
    // The limit is 2 * 32 MiB: two 20 MiB blocks that no job has handled yet count 80 MiB, so the
    // second write waits in drain().
    if (s_->queued.load() > 2 * kMaxQueued) co_return co_await drain();
    std::lock_guard lk(s_->mu);
    // The failure may come from an earlier block; this block's own may surface only at a later
    // write or in finish().
    if (s_->error) co_return std::unexpected(*s_->error);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> PartWriter::drain() {
    // Each runs after every job queued on its strand before it.
    auto hashed = []() { return true; };
    co_await run_blocking(hash_strand_, std::move(hashed));
    auto barrier = [s = s_]() -> Result<void> {
        std::lock_guard lk(s->mu);
        if (s->error) return std::unexpected(*s->error);
        return {};
    };
    co_return co_await run_blocking(strand_, std::move(barrier));
}

// The drain comes first: after a failed store the digest still takes in the skipped bytes, so it
// is read only when every write succeeded.
asio::awaitable<Result<std::string>> PartWriter::finish() {
    auto done = co_await drain();
    if (!done) co_return std::unexpected(done.error());
    auto digest = [s = s_]() {
        std::lock_guard lk(s->hash_mu);
        return s->part.md5();
    };
    co_return co_await run_blocking(hash_strand_, std::move(digest));
}

asio::awaitable<Result<void>> PartWriter::commit() {
    auto job = [s = s_]() {
        std::lock_guard lk(s->mu);
        return s->part.commit();
    };
    co_return co_await run_blocking(strand_, std::move(job));
}

asio::awaitable<void> PartWriter::discard() {
    auto job = [s = s_]() {
        std::lock_guard lk(s->mu);
        s->part.discard();
        return true;
    };
    co_await run_blocking(strand_, std::move(job));
}

std::optional<std::string> file_md5(const std::string& path) {
    Md5Stream md5;
    // Blocks of 1 MiB keep memory use independent of the file's size.
    auto r = common::read_file_blocks(path, 1u << 20, [&md5](std::string_view b) { md5.update(b); });
    if (!r) return std::nullopt;
    return md5.hex();
}

}  // namespace session
