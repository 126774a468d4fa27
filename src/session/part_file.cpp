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

Result<void> PartFile::write(std::string_view bytes) {
    auto r = file_.write(bytes);
    if (!r) return std::unexpected(common::error_text(r.error()));
    md5_.update(bytes);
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

struct PartWriter::Shared {
    explicit Shared(PartFile p) : part(std::move(p)) {}
    PartFile part;
    std::mutex mu;
    std::optional<std::string> error;  // the first write failure; later writes are skipped
    std::atomic<std::size_t> queued{0};
};

PartWriter::PartWriter(asio::any_io_executor pool, PartFile part)
    : strand_(asio::make_strand(pool)), s_(std::make_shared<Shared>(std::move(part))) {}

asio::awaitable<Result<void>> PartWriter::write(Bytes bytes, std::size_t offset) {
    const std::size_t n = bytes.size() - offset;
    s_->queued += n;
    asio::post(strand_, [s = s_, b = std::move(bytes), offset, n]() {
        std::lock_guard lk(s->mu);
        if (!s->error) {
            auto r = s->part.write(std::string_view(reinterpret_cast<const char*>(b.data()) + offset, n));
            if (!r) s->error = r.error();
        }
        s->queued -= n;
    });
    if (s_->queued.load() > kMaxQueued) co_return co_await drain();
    std::lock_guard lk(s_->mu);
    if (s_->error) co_return std::unexpected(*s_->error);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> PartWriter::drain() {
    // Runs after every write queued before it.
    auto barrier = [s = s_]() -> Result<void> {
        std::lock_guard lk(s->mu);
        if (s->error) return std::unexpected(*s->error);
        return {};
    };
    co_return co_await run_blocking(strand_, std::move(barrier));
}

asio::awaitable<Result<std::string>> PartWriter::finish() {
    auto done = co_await drain();
    if (!done) co_return std::unexpected(done.error());
    auto digest = [s = s_]() {
        std::lock_guard lk(s->mu);
        return s->part.md5();
    };
    co_return co_await run_blocking(strand_, std::move(digest));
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
    auto bytes = common::read_file(path);
    if (!bytes) return std::nullopt;
    return md5_hex(*bytes);
}

}  // namespace session
