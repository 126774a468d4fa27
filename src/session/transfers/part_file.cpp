#include "session/transfers/part_file.hpp"

#include <sys/statvfs.h>

#include <atomic>
#include <mutex>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/md5.hpp"

namespace session {

Result<PartFile> PartFile::create(const LocalPath& dest, std::string_view suffix) {
    // Either way of downloading cleans up after the other too: the next download may not take the same way.
    for (std::string_view other : {kStreamPartSuffix, kFastPartSuffix})
        if (other != suffix) common::remove_abandoned_temps(dest.bytes + ".", other);
    auto f = common::TempSibling::create(dest.bytes, suffix);
    if (!f) return std::unexpected(fmt::format("create {}.*{}: {}", dest.text, suffix, common::error_text(f.error())));
    return PartFile(std::move(*f));
}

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

struct PartWriter::Shared {
    Shared(PartFile p, std::function<void(std::size_t)> pace) : part(std::move(p)), before_store(std::move(pace)) {}
    PartFile part;
    std::function<void(std::size_t)> before_store;
    std::mutex mu;       // the file and `error`
    std::mutex hash_mu;  // the digest
    std::optional<std::string> error;  // the first write failure; later writes are skipped
    kelvo::detail::Sender<std::monostate> room;  // one token per batch that may be queued
};

namespace {
// A queued batch: its token goes back once it is both written and hashed.
struct Batch {
    Bytes bytes;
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
    auto [tx, rx] = kelvo::detail::make_channel<std::monostate>(kPartBatchesQueued);
    for (std::size_t i = 0; i < kPartBatchesQueued; ++i) (void)tx.try_send(std::monostate{});
    s_->room = std::move(tx);
    room_ = std::move(rx);
}

asio::awaitable<Result<void>> PartWriter::write(Bytes bytes) {
    {
        std::lock_guard lk(s_->mu);
        if (s_->error) co_return std::unexpected(*s_->error);
    }
    if (bytes.empty()) co_return Result<void>{};
    auto token = co_await room_.receive();
    if (!token.item) co_return std::unexpected(std::string("writer stopped"));
    auto b = std::make_shared<Batch>();
    b->bytes = std::move(bytes);
    b->room = s_->room;
    asio::post(strand_, [s = s_, b]() {
        const std::string_view data(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
        if (s->before_store) s->before_store(data.size());
        {
            std::lock_guard lk(s->mu);
            if (!s->error) {
                auto r = s->part.store(data);
                if (!r) s->error = r.error();
            }
        }
        b->done();
    });
    asio::post(hash_strand_, [s = s_, b]() {
        {
            std::lock_guard lk(s->hash_mu);
            s->part.hash(std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size()));
        }
        b->done();
    });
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

std::optional<std::uint64_t> free_bytes_beside(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::optional<std::string> file_md5(const std::string& path) {
    auto d = common::md5_of_file(path);
    if (!d) return std::nullopt;
    return common::md5_hex(*d);
}

}  // namespace session
