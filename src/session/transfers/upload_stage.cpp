/*
 * Carries out the upload's exchanges with the server: the preflight compares md5 and size, staging
 * sends the file in chunks under a temporary name and verifies it, and the commit asks the server
 * to switch to it. They must run in that order, tied together by the md5 from the preflight, which
 * the staged file and finally the server's project are checked against. File work goes to the
 * blocking pool, while requests and ticks stay on the coroutine. Staging also polls the shared
 * cancel flag before it sends a chunk.
 */
#include "session/transfers/upload_stage.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/text.hpp"
#include "session/transfers/chunk_codec.hpp"
#include "session/core/param_ids.hpp"
#include "session/transfers/transfer_limits.hpp"
#include "session/transfers/transfer_replies.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "session/transfers/upload_source.hpp"

namespace session {
namespace {

using Source = std::shared_ptr<const UploadSource>;

asio::awaitable<Result<Source>> open_local(const TransferEnv& env, const LocalPath& path) {
    // The job can borrow path because this coroutine resumes only after the job has returned.
    auto job = [&path]() { return UploadSource::open(path); };
    auto r = co_await run_blocking(env.blocking, std::move(job));
    if (!r) co_return std::unexpected(r.error());
    // Shared, because a chunk job may still be reading when upload_stage has already returned with
    // an error; the file closes with the last holder.
    co_return std::make_shared<const UploadSource>(std::move(*r));
}

// The file's md5, read whole once.
asio::awaitable<Result<std::string>> digest_local(const TransferEnv& env, const Source& src) {
    auto job = [src]() { return src->digest(); };
    co_return co_await run_blocking(env.blocking, std::move(job));
}

asio::awaitable<Result<kelvo::Value>> request_value(const TransferEnv& env, kelvo::Scope scope, std::uint32_t id,
                                                    kelvo::Value value, std::chrono::nanoseconds limit) {
    auto frame = frame_bytes(scope, id, std::move(value));
    co_return co_await env.state.request(std::move(frame), id, limit);
}

// Chunk frames made on the blocking pool, one ahead of the one on the wire: the file is read straight into
// the frame behind its header, so at most two chunks are held whatever the file's size.
class ChunkMaker {
public:
    ChunkMaker(asio::any_io_executor pool, Source src) : pool_(std::move(pool)), src_(std::move(src)) {}

    // Starts making the frame of the chunk at `offset`.
    void start(std::uint64_t offset) {
        // One fresh channel per chunk. It replaces rx_, so the previous frame must have been taken
        // before start() is called again.
        auto [tx, rx] = kelvo::detail::make_channel<Result<Bytes>>(1);
        rx_ = std::move(rx);
        // The last chunk is what remains: 1200000 bytes go out as 524288, 524288 and 151424. The
        // offset must be below the size, or the unsigned subtraction wraps.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kTransferLimits.upload_chunk, src_->size() - offset));
        // The job owns its reader and sender and does not touch this object, which may be gone
        // before the job ends.
        asio::post(pool_, [src = src_, offset, n, tx = std::move(tx)]() {
            Bytes frame = chunk_frame_head(kelvo::Scope::Write, param::QueryFileWrite, kStagingName, n);
            auto r = src->read_into(frame, offset, n);
            if (!r) {
                tx.try_send(std::unexpected(r.error()));
                return;
            }
            tx.try_send(std::move(frame));
        });
    }
    asio::awaitable<Result<Bytes>> take() {
        auto got = co_await rx_.receive();
        if (!got.item) co_return std::unexpected(std::string("upload: chunk reader stopped"));
        co_return std::move(*got.item);
    }

private:
    asio::any_io_executor pool_;
    Source src_;
    kelvo::detail::Receiver<Result<Bytes>> rx_;
};

// The result points into r or text, so both must outlive it.
std::string_view reply_or_info(const ChunkReply& r, const std::string& text) { return r.info.empty() ? text : r.info; }

}  // namespace

// Decides whether an upload is needed and possible. Local read errors and a file over the server's
// limit end it; a server query that fails or answers oddly is logged and passed over, since the
// staged md5 is still checked later.
asio::awaitable<Result<Preflight>> upload_preflight(const TransferEnv& env, const LocalPath& path) {
    auto src = co_await open_local(env, path);
    if (!src) co_return std::unexpected(src.error());
    auto digest = co_await digest_local(env, *src);
    if (!digest) co_return std::unexpected(digest.error());
    const std::string local = *digest;
    const std::uint64_t size = (*src)->size();

    // A query takes its value by move, hence a new zero for the second one below.
    kelvo::Value zero = kelvo::Value::Byte{0};
    auto server = co_await env.state.query(param::QueryDbMd5, std::move(zero));
    if (!server) {
        common::log::warn(kTransferLog, "upload: QueryDbMd5 failed ({}) - uploading anyway", server.error());
    } else if (md5_reply_matches(*server, local)) {
        common::log::info(kTransferLog, "upload: server md5 already {} - upload not necessary", local);
        co_return Preflight{false, local};
    }

    kelvo::Value zero2 = kelvo::Value::Byte{0};
    auto max = co_await request_value(env, kelvo::Scope::Read, param::QueryDbMaxSize, std::move(zero2),
                                      env.timings().max_size_request);
    if (!max) {
        common::log::warn(kTransferLog, "upload: QueryDbMaxSize failed ({}) - not checked", max.error());
    } else {
        std::optional<std::uint64_t> m;
        // The limit may arrive in either integer type; a reply of another type leaves m empty and
        // the size unchecked.
        if (auto* u = max->get<kelvo::Value::UInt>()) m = u->v;
        if (auto* u = max->get<kelvo::Value::ULong>()) m = u->v;
        if (!m) {
            common::log::warn(kTransferLog, "upload: unexpected QueryDbMaxSize reply {} - not checked",
                              quote_cut(max->debug_text()));
        } else if (size > *m) {
            // A file of exactly the limit is accepted.
            co_return std::unexpected(fmt::format("Configuration file is too big ({} bytes, the server accepts at most {})",
                                                  size, *m));
        }
    }
    co_return Preflight{true, local};
}

asio::awaitable<Result<void>> upload_stage(const TransferEnv& env, const LocalPath& path, const std::string& local,
                                           TickChannel& ch) {
    // Opened anew, because the preflight's handle ended with the preflight.
    auto opened = co_await open_local(env, path);
    if (!opened) co_return std::unexpected(opened.error());
    const Source src = *opened;
    const std::uint64_t size = src->size();
    // Tested before the first chunk is started and before the server's old staging file is
    // deleted.
    if (size == 0) co_return std::unexpected(std::string("upload: local file is empty"));
    // The file is not hashed again: bytes that differ from the ones the check hashed (the file changed
    // since, or while it is sent) give a staged md5 other than `local`, and the upload fails below.
    ChunkMaker maker(env.blocking, src);
    // The first chunk is read from disk while the delete request is under way.
    maker.start(0);

    kelvo::Value name = kelvo::Value::String{std::string(kStagingName)};
    // Chunk frames are built without an offset, so old bytes under the staging name must go first.
    // A failed delete does not end the upload: if leftovers spoil the staged file, the md5
    // comparison fails.
    auto del = co_await request_value(env, kelvo::Scope::Write, param::QueryFileDelete, std::move(name),
                                      env.timings().file_request);
    if (del) {
        common::log::info(kTransferLog, "upload: QueryFileDelete({}) reply {}", kStagingName, quote_cut(value_text(*del)));
    } else {
        common::log::warn(kTransferLog, "upload: QueryFileDelete({}) got no usable reply ({}) - continuing",
                          kStagingName, del.error());
    }
    send_tick(ch, tick_progress(0));

    std::uint64_t accepted = 0;
    std::uint64_t k = 0;
    const std::uint64_t chunk = kTransferLimits.upload_chunk;
    for (std::uint64_t off = 0; off < size; off += chunk, ++k) {
        // The frame is taken before the next start(), as the maker has room for one result.
        auto made = co_await maker.take();
        if (!made) co_return std::unexpected(made.error());
        // Looked at once per chunk, so a cancel during a request takes effect after its reply. The
        // staged part stays behind uncommitted, and the next upload asks for its deletion.
        if (transfer_guard().upload_cancel_requested()) co_return std::unexpected(std::string("Upload canceled"));
        const std::size_t n = static_cast<std::size_t>(std::min(chunk, size - off));
        // Started before this chunk is sent, so that disk and network work overlap. Nothing is
        // started after the last chunk.
        if (off + chunk < size) maker.start(off + chunk);
        auto reply = co_await env.state.request(std::move(*made), param::QueryFileWrite, env.timings().file_request);
        if (!reply) co_return std::unexpected(reply.error());
        ChunkReply r = parse_chunk_reply(*reply);
        common::log::info(kTransferLog, "upload: chunk {}: sent {} data bytes, server err={} wrotebytes={}", k,
                          n, kelvo::quoted(quote_cut(r.err)),
                          r.wrotebytes ? fmt::format("Some({})", *r.wrotebytes) : std::string("None"));
        // A reply without err counts as a rejection here, because its err is empty.
        if (r.err != "0") {
            std::string text = value_text(*reply);
            co_return std::unexpected(
                fmt::format("VYRUpload: server rejected chunk {}: {}", k, quote_cut(reply_or_info(r, text))));
        }
        // A reply without wrotebytes passes, leaving the final md5 to decide.
        if (r.wrotebytes && *r.wrotebytes != n)
            co_return std::unexpected(fmt::format(
                "VYRUpload: framing mismatch - sent {} data bytes but server wrote {} (chunk {}); aborted before "
                "staging a corrupt file",
                n, *r.wrotebytes, k));
        accepted += n;
        // For 1200000 bytes the ticks read 43, 87 and 99; the 100 comes from upload_task after the
        // commit.
        send_tick(ch, tick_progress(running_percent(accepted, size)));
    }

    kelvo::Value staged_name = kelvo::Value::String{std::string(kStagingName)};
    // The server hashes the staged file as a whole, which also shows chunks that were lost or
    // doubled although each was acknowledged.
    auto staged = co_await request_value(env, kelvo::Scope::Read, param::QueryFileMd5, std::move(staged_name),
                                         env.timings().file_request);
    if (!staged) co_return std::unexpected(staged.error());
    // Full Unicode lower case of the server's text; an md5 is ASCII, so ASCII folding decides equality.
    const std::string server = common::ascii_lower(common::trim_unicode(value_text(*staged)));
    if (server != local) {
        std::string shown = quote_cut(server);
        common::log::warn(kTransferLog, "upload: MD5 MISMATCH - server {} != local {}", shown, local);
        co_return std::unexpected(fmt::format("upload: server MD5 {} != local {} - transfer not verified", shown, local));
    }
    common::log::info(kTransferLog, "upload: staged {} bytes as {}, md5 verified ({})", size, kStagingName, local);
    co_return Result<void>{};
}

// Asks up to `attempts` times whether the server reports the expected md5. A failed query uses up
// an attempt like a wrong answer, and the pauses lie between attempts, so five attempts wait four
// times.
asio::awaitable<bool> query_db_md5(const TransferEnv& env, const std::string& expected, int attempts) {
    for (int i = 1; i <= attempts; ++i) {
        if (i > 1) co_await pause_for(env.timings().md5_retry_pause);
        kelvo::Value zero = kelvo::Value::Byte{0};
        auto r = co_await env.state.query(param::QueryDbMd5, std::move(zero));
        if (r && md5_reply_matches(*r, expected)) co_return true;
    }
    co_return false;
}

asio::awaitable<Result<void>> upload_commit(const TransferEnv& env, const std::string& md5) {
    // Doubled braces are fmt's way of writing single ones, so the text is a JSON object with the
    // fields md5 and file.
    std::string text = fmt::format("{{\"md5\":\"{}\",\"file\":\"{}\"}}", md5, kStagingName);
    kelvo::Value commit = kelvo::Value::String{text};
    auto reply = co_await request_value(env, kelvo::Scope::Write, param::QueryDbChange, std::move(commit),
                                        env.timings().commit_request);
    if (reply) {
        common::log::info(kTransferLog, "upload: QueryDbChange reply {}", quote_cut(value_text(*reply)));
        auto ok = server_reply("QueryDbChange", *reply);
        // An explicit refusal is final, and the md5 is not asked for.
        if (!ok) co_return ok;
    } else {
        common::log::warn(kTransferLog, "upload: QueryDbChange got no usable reply ({}); checking QueryDbMd5 instead",
                          reply.error());
        // The server may have committed although its reply was lost, so the md5 it now reports
        // decides between success and failure.
        if (!co_await query_db_md5(env, md5, 3))
            co_return std::unexpected(fmt::format(
                "VYRUpload: commit (QueryDbChange) failed and the server md5 did not change: {}", reply.error()));
    }
    // By now the commit counts as done. A server that is slow to report the new md5 causes a
    // warning, not a failed upload.
    if (co_await query_db_md5(env, md5, 5))
        common::log::info(kTransferLog, "upload: committed - QueryDbMd5 now reports {}", md5);
    else
        common::log::warn(kTransferLog, "upload: commit acknowledged but QueryDbMd5 does not report {} yet", md5);
    co_return Result<void>{};
}

}  // namespace session
