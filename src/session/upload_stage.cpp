/*
 * Carries a project upload to the server in three steps. The preflight hashes the local file block
 * by block and compares it with the server's QueryDbMd5, the stage step sends the file in chunks
 * under kStagingName and has the server hash what it received, and the commit names the staged
 * file in a QueryDbChange request. The md5 ties the steps together: staging returns the digest it
 * verified, and the commit takes one both for its request and for polling QueryDbMd5 afterwards.
 * File reads go to env.blocking, and env.state carries the requests and the cancel flag.
 */
#include "session/upload_stage.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/text.hpp"
#include "session/chunk_codec.hpp"
#include "session/param_ids.hpp"
#include "session/transfer_replies.hpp"

namespace session {
namespace {

using Content = std::shared_ptr<const std::string>;
constexpr std::size_t kReadBlock = 1u << 20;

// The file whole, read on the blocking pool.
asio::awaitable<Result<Content>> read_local(const TransferEnv& env, const LocalPath& path) {
    // The lambda owns a copy of the path bytes, so the job on the pool refers to nothing in the
    // coroutine.
    auto read = [bytes_path = path.bytes]() { return common::read_file(bytes_path); };
    auto r = co_await run_blocking(env.blocking, std::move(read));
    if (!r) co_return std::unexpected(fmt::format("upload: read {}: {}", path.text, common::error_text(r.error())));
    // Shared ownership lets the sending loop and the background hash use the same bytes without a
    // copy; whichever finishes last releases them.
    co_return std::make_shared<const std::string>(std::move(*r));
}

struct LocalDigest {
    std::uint64_t size = 0;
    std::string md5;
};

// Size and md5 of the file, read block by block on the blocking pool (never held whole).
asio::awaitable<Result<LocalDigest>> digest_local(const TransferEnv& env, const LocalPath& path) {
    // The job returns a bare error code; the readable text is put together after the await, where
    // path.text is at hand.
    auto job = [bytes_path = path.bytes]() -> std::expected<LocalDigest, std::error_code> {
        Md5Stream md5;
        LocalDigest d;
        auto r = common::read_file_blocks(bytes_path, kReadBlock, [&](std::string_view b) {
            md5.update(b);
            // The size is summed from the hashed blocks, so size and md5 describe the same read
            // even if the file changes on disk meanwhile.
            d.size += b.size();
        });
        if (!r) return std::unexpected(r.error());
        d.md5 = md5.hex();
        return d;
    };
    auto r = co_await run_blocking(env.blocking, std::move(job));
    if (!r) co_return std::unexpected(fmt::format("upload: read {}: {}", path.text, common::error_text(r.error())));
    co_return std::move(*r);
}

// The id goes both into the frame and to state.request; passing it once here keeps the two from
// differing.
asio::awaitable<Result<kelvo::Value>> request_value(const TransferEnv& env, kelvo::Scope scope, std::uint32_t id,
                                                    kelvo::Value value, std::chrono::nanoseconds limit) {
    auto frame = make_frame(scope, id, std::move(value));
    co_return co_await env.state.request(std::move(frame), id, limit);
}

// The md5 of `data`, computed on the blocking pool; the receiver yields it once ready.
kelvo::detail::Receiver<std::string> md5_in_background(const TransferEnv& env, Content data) {
    // The job sends exactly once, so room for one item is enough. Its captured pointer keeps the
    // bytes alive even when upload_stage returns early on an error or a cancel.
    auto [tx, rx] = kelvo::detail::make_channel<std::string>(1);
    asio::post(env.blocking, [data = std::move(data), tx = std::move(tx)]() { tx.try_send(md5_hex(*data)); });
    return std::move(rx);
}

// The result is a view into `r` or `text`, so both must outlive its use; the caller therefore
// keeps the text in a named local.
std::string_view reply_or_info(const ChunkReply& r, const std::string& text) { return r.info.empty() ? text : r.info; }

}  // namespace

// Only an unreadable file or one above the server's limit makes this fail. A query that fails or
// gives an odd reply is logged and the upload goes ahead. The md5 is asked first, so a file the
// server already has returns without the size query.
asio::awaitable<Result<Preflight>> upload_preflight(const TransferEnv& env, const LocalPath& path) {
    auto digest = co_await digest_local(env, path);
    if (!digest) co_return std::unexpected(digest.error());
    const std::string local = digest->md5;

    kelvo::Value zero = kelvo::Value::Byte{0};
    auto server = co_await env.state.query(param::QueryDbMd5, std::move(zero));
    if (!server) {
        common::log::warn(kTransferLog, "upload: QueryDbMd5 failed ({}) - uploading anyway", server.error());
    } else if (md5_reply_matches(*server, local)) {
        common::log::info(kTransferLog, "upload: server md5 already {} - upload not necessary", local);
        co_return Preflight::not_necessary;
    }

    kelvo::Value zero2 = kelvo::Value::Byte{0};
    auto max = co_await request_value(env, kelvo::Scope::Read, param::QueryDbMaxSize, std::move(zero2),
                                      env.timings().max_size_request);
    if (!max) {
        common::log::warn(kTransferLog, "upload: QueryDbMaxSize failed ({}) - not checked", max.error());
    } else {
        // Both integer widths are accepted and widened to 64 bits; a reply of another type leaves
        // `m` empty and skips the size check.
        std::optional<std::uint64_t> m;
        if (auto* u = max->get<kelvo::Value::UInt>()) m = u->v;
        if (auto* u = max->get<kelvo::Value::ULong>()) m = u->v;
        if (!m) {
            common::log::warn(kTransferLog, "upload: unexpected QueryDbMaxSize reply {} - not checked",
                              quote_cut(max->debug_text()));
        } else if (digest->size > *m) {
            // A file of exactly the limit passes: with a limit of 1000 bytes, 1000 goes on and
            // 1001 stops here.
            co_return std::unexpected(fmt::format("Configuration file is too big ({} bytes, the server accepts at most {})",
                                                  digest->size, *m));
        }
    }
    co_return Preflight::needed;
}

// The whole file stays in memory during staging, so the chunks and the local digest come from the
// same bytes whatever happens on disk. The order is fixed: delete the old staged file, write the
// chunks, then ask for the md5 of the result.
asio::awaitable<Result<std::string>> upload_stage(const TransferEnv& env, const LocalPath& path, TickChannel& ch) {
    auto content = co_await read_local(env, path);
    if (!content) co_return std::unexpected(content.error());
    const Content data = *content;
    // Refused before any request goes out, since the chunk loop would send nothing for an empty
    // file.
    if (data->empty()) co_return std::unexpected(std::string("upload: local file is empty"));
    // The digest is only needed after the last chunk: it is computed meanwhile, on the blocking pool.
    kelvo::detail::Receiver<std::string> md5_rx = md5_in_background(env, data);

    kelvo::Value name = kelvo::Value::String{std::string(kStagingName)};
    // Removes what an earlier attempt may have left under the staging name. A failure does not
    // stop the upload, because the md5 comparison at the end still decides whether the staged
    // bytes are right.
    auto del = co_await request_value(env, kelvo::Scope::Write, param::QueryFileDelete, std::move(name),
                                      env.timings().file_request);
    if (del) {
        common::log::info(kTransferLog, "upload: QueryFileDelete({}) reply {}", kStagingName, quote_cut(value_text(*del)));
    } else {
        common::log::warn(kTransferLog, "upload: QueryFileDelete({}) got no usable reply ({}) - continuing",
                          kStagingName, del.error());
    }
    send_tick(ch, tick_progress(0));

    const std::uint64_t size = data->size();
    std::uint64_t accepted = 0;
    std::uint64_t k = 0;
    // One chunk is in flight at a time, as each reply is awaited before the next is sent. substr
    // clips the last one: ten bytes with a chunk size of four would go out as 4, 4 and 2.
    for (std::size_t off = 0; off < data->size(); off += kUploadChunk, ++k) {
        // A cancel during a request takes effect after its reply, and one set after the last chunk
        // is not seen here. Chunks already sent are not deleted on this path; the next staging
        // starts with a delete.
        if (env.state.upload_cancel.load()) co_return std::unexpected(std::string("Upload canceled"));
        std::string_view chunk = std::string_view(*data).substr(off, kUploadChunk);
        auto frame = chunk_frame(kelvo::Scope::Write, param::QueryFileWrite, kStagingName, chunk);
        auto reply = co_await env.state.request(std::move(frame), param::QueryFileWrite, env.timings().file_request);
        if (!reply) co_return std::unexpected(reply.error());
        ChunkReply r = parse_chunk_reply(*reply);
        common::log::info(kTransferLog, "upload: chunk {}: sent {} data bytes, server err={} wrotebytes={}", k,
                          chunk.size(), kelvo::quoted(quote_cut(r.err)),
                          r.wrotebytes ? fmt::format("Some({})", *r.wrotebytes) : std::string("None"));
        // The code is compared as text, so anything but exactly "0" is a rejection.
        if (r.err != "0") {
            std::string text = value_text(*reply);
            co_return std::unexpected(
                fmt::format("VYRUpload: server rejected chunk {}: {}", k, quote_cut(reply_or_info(r, text))));
        }
        // The count is optional: a reply without it is accepted, and only a count that differs
        // from the chunk's size aborts.
        if (r.wrotebytes && *r.wrotebytes != chunk.size())
            co_return std::unexpected(fmt::format(
                "VYRUpload: framing mismatch - sent {} data bytes but server wrote {} (chunk {}); aborted before "
                "staging a corrupt file",
                chunk.size(), *r.wrotebytes, k));
        accepted += chunk.size();
        send_tick(ch, tick_progress(running_percent(accepted, size)));
    }

    kelvo::Value staged_name = kelvo::Value::String{std::string(kStagingName)};
    // Must follow the last chunk, since the server's digest has to cover the complete staged file.
    auto staged = co_await request_value(env, kelvo::Scope::Read, param::QueryFileMd5, std::move(staged_name),
                                         env.timings().file_request);
    if (!staged) co_return std::unexpected(staged.error());
    auto got = co_await md5_rx.receive();
    // If the channel yields no item, the hash is computed right here, so the comparison always has
    // a local digest.
    const std::string local = got.item ? std::move(*got.item) : md5_hex(*data);
    // Full Unicode lower case of the server's text; an md5 is ASCII, so ASCII folding decides equality.
    std::string server(common::trim_unicode(value_text(*staged)));
    for (char& c : server)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (server != local) {
        std::string shown = quote_cut(server);
        common::log::warn(kTransferLog, "upload: MD5 MISMATCH - server {} != local {}", shown, local);
        co_return std::unexpected(fmt::format("upload: server MD5 {} != local {} - transfer not verified", shown, local));
    }
    common::log::info(kTransferLog, "upload: staged {} bytes as {}, md5 verified ({})", size, kStagingName, local);
    co_return local;
}

// Pauses before each try except the first, so three attempts make at most three queries and two
// pauses. A failed query counts as a mismatch, and zero attempts return false without asking.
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
    // The doubled braces are fmt's escape for literal ones. Nothing is JSON-escaped, so `md5` must
    // be free of quotes and backslashes, as a hex digest is.
    std::string text = fmt::format("{{\"md5\":\"{}\",\"file\":\"{}\"}}", md5, kStagingName);
    kelvo::Value commit = kelvo::Value::String{text};
    auto reply = co_await request_value(env, kelvo::Scope::Write, param::QueryDbChange, std::move(commit),
                                        env.timings().commit_request);
    if (reply) {
        common::log::info(kTransferLog, "upload: QueryDbChange reply {}", quote_cut(value_text(*reply)));
        auto ok = server_reply("QueryDbChange", *reply);
        // An explicit refusal is final; QueryDbMd5 is consulted only when there was no usable
        // reply or the commit was accepted.
        if (!ok) co_return ok;
    } else {
        common::log::warn(kTransferLog, "upload: QueryDbChange got no usable reply ({}); checking QueryDbMd5 instead",
                          reply.error());
        // A lost reply does not prove that the commit failed, so the md5 decides: if it matches
        // within three tries, the commit counts as done.
        if (!co_await query_db_md5(env, md5, 3))
            co_return std::unexpected(fmt::format(
                "VYRUpload: commit (QueryDbChange) failed and the server md5 did not change: {}", reply.error()));
    }
    // The result only selects the log line. An acknowledged commit stays a success even while the
    // server still reports another md5.
    if (co_await query_db_md5(env, md5, 5))
        common::log::info(kTransferLog, "upload: committed - QueryDbMd5 now reports {}", md5);
    else
        common::log::warn(kTransferLog, "upload: commit acknowledged but QueryDbMd5 does not report {} yet", md5);
    co_return Result<void>{};
}

}  // namespace session
