/*
 * Copies a local file to the server in a series of requests: create the name, write the content
 * chunk by chunk, then ask for the MD5 of the server's copy and compare it with the local one.
 * run_copy first takes a claim from the transfer guard and answers "busy" without one. Each
 * request is awaited before the next is sent, and the first failure ends the copy. Progress and
 * the final result reach the page only as JSON texts through the sink.
 */
#include "session/transfers/server_copy.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "kelvo/text.hpp"
#include "session/transfers/chunk_codec.hpp"
#include "session/core/param_ids.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "session/transfers/transfer_limits.hpp"
#include "session/transfers/transfer_replies.hpp"

namespace session {
namespace {

constexpr std::string_view kBusy = "busy";

// A missing or closed sink is only logged, so the copy runs to its end even when nobody listens
// any more.
void send_message(const ProgressSink& sink, const std::string& text) {
    if (!sink || !sink(text))
        common::log::warn(kTransferLog, "VYRCopyFile: progress channel closed: {}", "the page that owns the channel is gone");
}

std::string status_json(std::string_view status) {
    return nlohmann::json{{"status", status}}.dump();
}

// The message can carry server text or a file name that is not valid UTF-8. A plain dump would
// throw on it; the replace handler writes U+FFFD instead.
std::string error_json(const std::string& message, std::string_view status) {
    // std::map-backed json sorts the keys: message before status.
    return nlohmann::json{{"message", message}, {"status", status}}.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<kelvo::Value>> file_request(const TransferEnv& env, kelvo::Scope scope, std::uint32_t id,
                                                   kelvo::Value value) {
    Bytes frame = frame_bytes(scope, id, std::move(value));
    co_return co_await env.state.request(std::move(frame), id, env.timings().file_request);
}

// Steps 3 to 10; the error of any step.
asio::awaitable<Result<void>> copy_steps(const TransferEnv& env, const LocalPath& source, const std::string& name,
                                         const ProgressSink& sink) {
    // Counts bytes, not characters: 255 ASCII letters pass, while 128 two-byte letters make 256
    // and fail. Tested before anything is read or created on the server.
    if (name.size() > 255)
        co_return std::unexpected(fmt::format("VYRCopyFile: remote name longer than 255 bytes: {}", name));
    auto read = [path = source.bytes]() { return common::read_file(path); };
    auto content = co_await run_blocking(env.blocking, std::move(read));
    // Two layers: the outer one carries a read error, while an empty inner one means there is no
    // such file.
    if (!content) co_return std::unexpected(content.error());
    if (!*content) co_return std::unexpected(std::string("file not found"));
    // Refers into content, which lives in the coroutine's frame and so stays valid across every
    // co_await below. The whole file is kept in memory until the copy ends.
    const std::string& data = **content;

    kelvo::Value create_name = kelvo::Value::String{name};
    auto created = co_await file_request(env, kelvo::Scope::Write, param::QueryFileCreate, std::move(create_name));
    if (!created) co_return std::unexpected(created.error());
    common::log::info(kTransferLog, "VYRCopyFile: QueryFileCreate({}) reply {}", name, quote_cut(value_text(*created)));

    std::uint64_t copied = 0;
    // substr shortens the last chunk: 10 bytes in chunks of 4 go out as 4, 4 and 2, reported as
    // 40, 80 and 100 percent. An empty file sends no chunk and no progress and goes straight on to
    // the MD5 check.
    for (std::size_t off = 0; off < data.size(); off += kTransferLimits.copy_chunk) {
        std::string_view chunk = std::string_view(data).substr(off, kTransferLimits.copy_chunk);
        kelvo::Value payload = chunk_payload(name, chunk);
        auto reply = co_await file_request(env, kelvo::Scope::Write, param::QueryFileWrite, std::move(payload));
        if (!reply) co_return std::unexpected(reply.error());
        ChunkReply r = parse_chunk_reply(*reply);
        // A request that got its reply can still have failed: anything but "0" ends the copy, with
        // the server's info as the error, or the whole reply when info is empty.
        if (r.err != "0") co_return std::unexpected(quote_cut(r.info.empty() ? value_text(*reply) : r.info));
        copied += chunk.size();
        send_message(sink, copy_progress_json(copied, data.size()));
    }
    send_message(sink, status_json("MD5 verify"));
    kelvo::Value md5_name = kelvo::Value::String{name};
    auto remote = co_await file_request(env, kelvo::Scope::Read, param::QueryFileMd5, std::move(md5_name));
    if (!remote) co_return std::unexpected(remote.error());
    // The source's digest is taken once every chunk is sent and the server has given its copy's, on the
    // blocking pool: a large file's hashing never holds the runtime's threads.
    auto md5_job = [&data]() { return md5_hex(data); };
    const auto local = co_await run_blocking(env.blocking, std::move(md5_job));
    if (!local) co_return std::unexpected(local.error());
    const bool match = md5_reply_matches(value_text(*remote), *local);
    common::log::info(kTransferLog, "VYRCopyFile: {} -> {}, {} bytes, md5 match = {}", source.text, name, data.size(), match);
    // A mismatch is a result, not an error: the function still returns success, so run_copy adds
    // no second message.
    send_message(sink, status_json(match ? "complete" : "MD5 Error"));
    co_return Result<void>{};
}

}  // namespace

std::string copy_progress_json(std::uint64_t copied, std::uint64_t length) {
    // 1 of 8 bytes gives 12.5. A length of 0 gives 0/0, which is not finite and would not be valid
    // JSON, hence the null.
    const double percent = static_cast<double>(copied) * 100.0 / static_cast<double>(length);
    // Shortest round-trip with a fractional part (100 is written 100.0); null when not finite.
    std::string p = std::isfinite(percent) ? kelvo::float_debug(percent) : "null";
    return fmt::format(R"({{"copied":{},"length":{},"percent":{},"status":"copy in progress"}})", copied, length, p);
}

// The parameters are taken by value because they must live in this coroutine's frame; copy_steps
// only refers to them.
asio::awaitable<void> run_copy(TransferEnv env, LocalPath source, std::string name, ProgressSink sink) {
    auto claim = transfer_guard().claim_copy();
    if (!claim) {
        common::log::warn(kCommandsLog, "VYRCopyFile({} -> {}) failed: {}", source.text, name, kBusy);
        // "busy" is both message and status here, which lets the page tell it from a failed copy,
        // whose status is "error".
        send_message(sink, error_json(std::string(kBusy), kBusy));
        co_return;
    }
    Result<void> r;
    {
        // Moved into this block so that the claim ends with it, before the error message goes out:
        // a page that retries on that message does not run into this copy's own claim.
        auto held = std::move(*claim);
        r = co_await copy_steps(env, source, name, sink);
    }
    if (!r) {
        common::log::warn(kCommandsLog, "VYRCopyFile({} -> {}) failed: {}", source.text, name, r.error());
        send_message(sink, error_json(r.error(), "error"));
    }
}

}  // namespace session
