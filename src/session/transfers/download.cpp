/*
 * Downloads the server's database to a local path and replaces the destination only when the MD5
 * matches the one the server reported. run_download() claims the destination, tries the fast way
 * if switched on, and otherwise or after its failure waits for the single stream token and runs
 * download_protocol(). That compares digests, opens a temporary file and lets stream_into() fill,
 * check and commit it. Errors travel back as results to run_download(), which turns them into one
 * final tick; successes send their own.
 */
#include "session/transfers/download.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/channel.hpp"
#include "kelvo/text.hpp"
#include "session/core/param_ids.hpp"
#include "session/transfers/part_file.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "session/transfers/transfer_limits.hpp"

namespace session {
namespace {

// The stream names no request: two streams at once would mix their frames, so they take turns. One token
// passes from download to download in the order they asked for it.
struct StreamTurns {
    kelvo::detail::Sender<std::monostate> tx;
    kelvo::detail::Receiver<std::monostate> rx;
    StreamTurns() {
        // Capacity one: the token is either in the channel or with the running download.
        auto [s, r] = kelvo::detail::make_channel<std::monostate>(1);
        tx = std::move(s);
        rx = std::move(r);
        tx.try_send({});
    }
};
StreamTurns& stream_turns() {
    static StreamTurns* t = new StreamTurns;  // outlives every download, even at exit
    return *t;
}
struct StreamTurn {
    // Gives the token back however the scope is left. Create one only after receiving the token,
    // or a second token would enter the channel and let two streams run.
    ~StreamTurn() { stream_turns().tx.try_send({}); }
};

const char* completion_text(unsigned code) {
    // Codes 0 and 1 are successes that stream_into() handles before it asks for a text.
    switch (code) {
        case 2: return "server has no resources";
        case 3: return "server DB read error";
        case 4: return "server shutting down";
        default: return "unknown completion code";
    }
}

// One received frame taken apart without copying its payload.
struct StreamFrame {
    std::uint32_t param_id = 0;
    kelvo::Kind kind = kelvo::Kind::Unknown;
    // Points into the frame's bytes, which must outlive this object.
    std::span<const std::uint8_t> payload;
    std::optional<kelvo::Value> value;  // every kind but Binary
};
std::optional<StreamFrame> take_apart(const Bytes& bytes) {
    if (bytes.size() < kelvo::kHeaderSize) return std::nullopt;
    kelvo::Header h;
    std::copy_n(bytes.begin(), kelvo::kHeaderSize, h.begin());
    auto hr = kelvo::Frame::decode_header(h);
    if (!hr) return std::nullopt;
    StreamFrame f;
    f.param_id = hr->param_id();
    f.kind = hr->kind();
    f.payload = std::span(bytes).subspan(kelvo::kHeaderSize);
    // Refuses a cut-off frame as well as one with bytes left over; the copy below relies on the
    // payload having exactly the length the header gave.
    if (f.payload.size() != hr->payload_len()) return std::nullopt;
    if (f.kind != kelvo::Kind::Binary) {
        std::copy(f.payload.begin(), f.payload.end(), hr->payload().begin());
        f.value = hr->value();
    }
    return f;
}

}  // namespace

asio::awaitable<Result<Bytes>> wait_transfer_frame(FrameSubscription& sub, std::chrono::nanoseconds limit) {
    // The limit covers one frame, so a long download goes on as long as frames keep coming in
    // time.
    auto next = co_await sub.next_for(limit);
    switch (next.status) {
        case FrameSubscription::Status::Frame: co_return std::move(next.frame);
        case FrameSubscription::Status::Ended:
            co_return std::unexpected(std::string("transfer: connection dropped mid-stream"));
        case FrameSubscription::Status::TimedOut: break;
    }
    co_return std::unexpected(fmt::format("transfer: no frame for {}", kelvo::duration_text(limit)));
}

// Subscribes, starts the stream and writes it into `part` until its completion code.
asio::awaitable<Result<void>> stream_into(const TransferEnv& env, PartWriter& part,
                                          const std::string& local, const std::string& server, TickChannel& ch) {
    const std::string shown = quote_cut(server);
    std::vector<std::uint32_t> ids{param::QueryDbDownload, param::DownloadData};
    // Subscribed before the start request goes out, so that the first frames cannot slip by.
    auto subscribed = co_await env.state.subscribe(std::move(ids), kTransferLimits.stream_queued);
    if (!subscribed) co_return std::unexpected(subscribed.error());
    std::optional<FrameSubscription> sub(std::move(*subscribed));
    Bytes start = frame_bytes(kelvo::Scope::Read, param::QueryDbDownload, kelvo::Value::String{local});
    auto sent = co_await env.state.send(std::move(start));
    if (!sent) co_return std::unexpected(sent.error());

    std::uint64_t total = 0;
    // Kept apart from total because zero can be an announced size too.
    bool announced = false;
    std::uint64_t received = 0;
    // Frame payloads gathered into batches: one write and one digest step per batch, not per frame.
    Bytes batch;
    while (true) {
        auto frame = co_await wait_transfer_frame(*sub, env.timings().transfer_frame_wait);
        if (!frame) co_return std::unexpected(frame.error());
        auto f = take_apart(*frame);
        if (!f || f->param_id == param::DownloadData) continue;
        if (f->kind == kelvo::Kind::Binary) {
            // Before the size is known, the largest 32-bit value, 4294967295, is the bound. The
            // check comes before the append, so excess bytes never reach the batch or the file.
            const std::uint64_t bound = announced ? total : std::numeric_limits<std::uint32_t>::max();
            received += f->payload.size();
            if (received > bound)
                co_return std::unexpected(fmt::format("download: stream data beyond the announced size ({} bytes)",
                                                      announced ? total : bound));
            // Room for a full batch plus one frame: the batch is still below part_batch when its
            // last frame comes, so frames no larger than the first never force a reallocation.
            if (batch.empty()) batch.reserve(kTransferLimits.part_batch + f->payload.size());
            kelvo::append(batch, f->payload);
            if (batch.size() >= kTransferLimits.part_batch) {
                Bytes full = std::exchange(batch, Bytes());
                auto w = co_await part.write(std::move(full));
                if (!w) co_return w;
            }
            send_tick(ch, tick_progress(running_percent(received, total)));
            continue;
        }
        const kelvo::Value& v = *f->value;
        if (auto* n = v.get<kelvo::Value::ULong>()) {
            total = n->v;
            announced = true;
            // Data can arrive ahead of the size, so what has come in already is measured against
            // it here.
            if (received > total)
                co_return std::unexpected(
                    fmt::format("download: stream data beyond the announced size ({} bytes)", total));
            // Refused before the file grows past what the disk can spare; held against other downloads
            // from here on. Data before the size was checked as it was written.
            auto held = co_await part.hold(total);
            if (!held) co_return held;
            send_tick(ch, tick_progress(0));
            continue;
        }
        std::optional<unsigned> code;
        if (auto* c = v.get<kelvo::Value::Char>()) code = c->v;
        if (auto* c = v.get<kelvo::Value::Byte>()) code = c->v;
        if (!code) {
            common::log::debug(kTransferLog, "download: ignoring {}", quote_cut(v.debug_text()));
            continue;
        }
        // Ended before the file work below, since the completion code is the last frame this
        // download needs.
        sub.reset();
        if (*code == 1) {
            send_tick(ch, tick_done("in-sync"));
            co_return Result<void>{};  // the temporary file goes with `part`
        }
        if (*code != 0) co_return std::unexpected(fmt::format("download failed: {} (code {})", completion_text(*code), *code));
        // What is left of the last batch is still in memory and must be written before finish(),
        // or the digest would miss it.
        Bytes last = std::exchange(batch, Bytes());
        auto flushed = co_await part.write(std::move(last));
        if (!flushed) co_return flushed;
        auto got = co_await part.finish();
        if (!got) co_return std::unexpected(got.error());
        // A stream that ended short shows up as a different digest here, before commit() can touch
        // the destination.
        if (*got != server) co_return std::unexpected(fmt::format("download: MD5 mismatch (got {}, want {})", *got, shown));
        auto moved = co_await part.commit();
        if (!moved) co_return moved;
        send_tick(ch, tick_done("ok"));
        co_return Result<void>{};
    }
}

asio::awaitable<Result<void>> download_protocol(const TransferEnv& env, const LocalPath& dest, TickChannel& ch) {
    auto md5_job = [path = dest.bytes]() { return file_md5(path); };
    auto local_md5 = co_await run_blocking(env.blocking, std::move(md5_job));
    if (!local_md5) co_return std::unexpected(local_md5.error());
    // Without a digest of the destination, filler of MD5 hex length is compared and sent to the
    // server in its place.
    const std::string local = local_md5->value_or(std::string(32, '0'));
    kelvo::Value zero = kelvo::Value::Byte{0};
    auto queried = co_await env.state.query(param::QueryDbMd5, std::move(zero));
    if (!queried) co_return std::unexpected(queried.error());
    // Trimmed as every other md5 reply: a reply ending in a line feed must not fail every download.
    const std::string server = common::ascii_lower(common::trim_unicode(*queried));
    const std::string shown = quote_cut(server);
    common::log::info(kTransferLog, "download: server canonical DB md5 (QueryDbMd5) = {}", shown);
    if (server == local) {
        send_tick(ch, tick_done("up-to-date"));
        co_return Result<void>{};
    }

    // The file first: a stream that nobody could write would flood the page with its frames.
    auto create_job = [&dest]() { return PartFile::create(dest, ".part"); };
    auto created = co_await run_blocking(env.blocking, std::move(create_job));
    if (!created) co_return std::unexpected(created.error());
    PartWriter part(env.blocking, std::move(*created), env.before_store);
    // The result is held until discard() has run, so every return from stream_into() passes
    // through the same cleanup.
    auto r = co_await stream_into(env, part, local, server, ch);
    co_await part.discard();  // nothing stays behind unless it was moved into place
    co_return r;
}

asio::awaitable<void> run_download(TransferEnv env, LocalPath dest, std::optional<bool> fast, ProgressSink sink) {
    TickChannel ch(std::move(sink));
    Result<void> r;
    // Held to the end of the coroutine, so a second download to the same path is refused during
    // the fast way and the fallback alike.
    auto claim = transfer_guard().claim_destination(dest.bytes);
    if (!claim) {
        r = std::unexpected(fmt::format("download: {} is already being downloaded", dest.text));
    } else {
        // A recognised value in the environment variable wins over fast; with neither given, the
        // stream is used.
        const bool use_fast = env_flag(kFastDownloadVar, fast);
        if (use_fast) {
            r = co_await download_fast(env, dest, ch);
            // Only logged, with no error tick, because the stream download below starts afresh and
            // its result replaces r.
            if (!r)
                common::log::warn(kTransferLog,
                                  "download_fast: fast path unavailable ({}) - falling back to the standard protocol "
                                  "download",
                                  r.error());
        }
        // r starts out as a success, so !r means that the fast way was tried and failed.
        if (!use_fast || !r) {
            auto turn_token = co_await stream_turns().rx.receive();
            StreamTurn turn;
            (void)turn_token;
            r = co_await download_protocol(env, dest, ch);
        }
    }
    if (!r) {
        common::log::warn(kCommandsLog, "VYRDownload failed: {}", r.error());
        send_tick(ch, tick_error(r.error()));
    }
}

}  // namespace session
