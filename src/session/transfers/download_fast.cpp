// The fast way of the project download: the database read on the server block by block with shell
// commands, each block gzip-compressed and sent back as base64, four blocks in flight.
#include <atomic>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/channel.hpp"
#include "kelvo/text.hpp"
#include "session/core/chunk_decode.hpp"
#include "session/transfers/download.hpp"
#include "session/core/param_ids.hpp"
#include "session/transfers/part_file.hpp"
#include "session/core/server_reply.hpp"
#include "session/transfers/transfer_limits.hpp"
#include "session/transfers/transfer_replies.hpp"

namespace session {
namespace {

// The output of one shell command (none when the server reported an error).
asio::awaitable<Result<std::optional<std::string>>> shell_request(const TransferEnv& env, std::string command) {
    Bytes frame = frame_bytes(kelvo::Scope::Write, param::QueryShell, kelvo::Value::String{std::move(command)});
    auto reply = co_await env.state.request(std::move(frame), param::QueryShell, env.timings().fast_shell_request);
    if (!reply) co_return std::unexpected(reply.error());
    co_return shell_output(value_text(*reply));
}

std::string block_command(std::uint64_t k) {
    return fmt::format("dd if={} bs={} skip={} count=1 2>/dev/null | gzip -1 | base64 -w 0", kRemoteDbPath,
                       kTransferLimits.fast_block, k);
}

using BlockReply = std::pair<std::uint64_t, Result<kelvo::Value>>;

// One block asked for as a request of its own, so its reply pairs with it in send order like any other
// shell command's. The answer goes to `out`; when the download has ended meanwhile it is dropped.
asio::awaitable<void> ask_block(VyrState& state, std::chrono::nanoseconds limit, std::uint64_t k,
                                kelvo::detail::Sender<BlockReply> out) {
    Bytes frame = frame_bytes(kelvo::Scope::Write, param::QueryShell, kelvo::Value::String{block_command(k)});
    auto reply = co_await state.request(std::move(frame), param::QueryShell, limit);
    out.try_send(BlockReply{k, std::move(reply)});
}

// The base64 text of a block reply as the server writes it ({"err":"0","info":"..."}), read on the reply
// itself; none for anything else, which goes through the full reader.
std::optional<std::string_view> plain_block_text(std::string_view reply) {
    constexpr std::string_view head = R"({"err":"0","info":")", tail = R"("})";
    if (reply.size() < head.size() + tail.size() || !reply.starts_with(head) || !reply.ends_with(tail))
        return std::nullopt;
    const std::string_view body = reply.substr(head.size(), reply.size() - head.size() - tail.size());
    if (body.find('"') != std::string_view::npos || body.find('\\') != std::string_view::npos) return std::nullopt;
    return body;
}

// Read, decoded, checked against its expected size, written: all on the blocking pool.
Result<void> store_block(PartFile& part, std::uint64_t k, const kelvo::Value& reply, std::size_t expected) {
    std::optional<std::string> parsed;
    std::optional<std::string_view> text;
    if (auto* s = reply.get<kelvo::Value::String>()) text = plain_block_text(s->v);
    if (!text) {
        parsed = shell_output(value_text(reply));
        if (!parsed) return std::unexpected(fmt::format("server error fetching chunk {}", k));
        text = *parsed;
    }
    auto data = decode_chunk(*text, expected);
    if (!data) return std::unexpected(fmt::format("chunk {}: {}", k, data.error()));
    if (data->size() != expected)
        return std::unexpected(fmt::format("chunk {}: block holds {} bytes, expected {}", k, data->size(), expected));
    if (auto no = part.room_for(data->size())) return std::unexpected(*no);
    auto w = part.store(*data);
    if (!w) return std::unexpected(fmt::format("write chunk {}: {}", k, w.error()));
    part.hash(*data);
    return {};
}

// The file of a fast download, how many blocks are written and the first failure of its store jobs. The
// link thread reads the two atomics only: it never waits for a store job.
struct FastStore {
    explicit FastStore(PartFile p) : part(std::move(p)) {}
    PartFile part;
    std::atomic<std::uint64_t> stored{0};
    std::atomic<bool> failed{false};
    std::optional<std::string> error;  // set once, before `failed`
    // On the store strand; nothing more is written after a failure.
    void store(std::uint64_t k, const kelvo::Value& reply, std::size_t expected) {
        if (failed.load(std::memory_order_acquire)) return;
        if (auto r = store_block(part, k, reply, expected); !r) {
            error = r.error();
            failed.store(true, std::memory_order_release);
        } else {
            stored.fetch_add(1, std::memory_order_release);
        }
    }
    Result<void> failure() const {
        if (failed.load(std::memory_order_acquire)) return std::unexpected(*error);
        return {};
    }
};

}  // namespace

asio::awaitable<Result<void>> download_fast(const TransferEnv& env, const LocalPath& dest, TickChannel& ch) {
    auto size_out = co_await shell_request(env, fmt::format("test -f {0} && wc -c < {0}", kRemoteDbPath));
    if (!size_out) co_return std::unexpected(size_out.error());
    if (!*size_out) co_return std::unexpected(std::string("remote file missing or unreadable"));
    auto size = parse_u64(common::trim_unicode(**size_out));
    if (!size) co_return std::unexpected(fmt::format("unexpected size output {}", kelvo::quoted(quote_cut(**size_out))));
    if (*size == 0) co_return std::unexpected(std::string("remote file is empty"));
    // The claimed size is held before anything is written (blocks are asked for up to it only, so no more
    // than that is ever written); what other downloads hold counts against it.
    auto claim_job = [&dest, size = *size]() { return claim_space(dest, size); };
    auto claim = co_await run_blocking(env.blocking, std::move(claim_job));
    if (!claim) co_return std::unexpected(claim.error());

    auto gzip = co_await shell_request(env, "which gzip");
    if (!gzip) co_return std::unexpected(gzip.error());
    if (!*gzip || common::trim_unicode(**gzip).empty())
        co_return std::unexpected(std::string("gzip not available on server"));

    auto md5_out = co_await shell_request(env, fmt::format("md5sum {} | awk '{{print $1}}'", kRemoteDbPath));
    if (!md5_out) co_return std::unexpected(md5_out.error());
    if (!*md5_out) co_return std::unexpected(std::string("md5sum failed on server"));
    const std::string server = common::ascii_lower(common::trim_unicode(**md5_out));
    bool hex = server.size() == 32;
    for (char c : server) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) co_return std::unexpected(fmt::format("unexpected md5 {}", kelvo::quoted(quote_cut(server))));
    common::log::info(kTransferLog, "download_fast: server md5 {}, size {} bytes", server, *size);

    auto md5_job = [path = dest.bytes]() { return file_md5(path); };
    if ((co_await run_blocking(env.blocking, std::move(md5_job))) == server) {
        send_tick(ch, tick_done("up-to-date"));
        co_return Result<void>{};
    }

    const std::uint64_t block = kTransferLimits.fast_block;
    const std::uint64_t n = (*size + block - 1) / block;
    auto create_job = [&dest, &claim]() { return PartFile::create(dest, ".fast.part", std::move(*claim)); };
    auto created = co_await run_blocking(env.blocking, std::move(create_job));
    if (!created) co_return std::unexpected(created.error());
    // Blocks are read, decoded and written in order on a strand of their own while the next replies come
    // in; at most TransferLimits::fast_in_flight wait for it. Its jobs share the file, which goes (removed
    // unless committed) with the last of them.
    auto store = std::make_shared<FastStore>(std::move(*created));
    auto store_strand = asio::make_strand(env.blocking);
    auto [room_tx, room_rx] = kelvo::detail::make_channel<std::monostate>(kTransferLimits.fast_in_flight);
    for (std::size_t i = 0; i < kTransferLimits.fast_in_flight; ++i) (void)room_tx.try_send(std::monostate{});
    auto drained = [&]() -> asio::awaitable<Result<void>> {
        auto barrier = [store]() { return store->failure(); };
        auto r = co_await run_blocking(store_strand, std::move(barrier));
        co_return r;
    };

    auto [tx, rx] = kelvo::detail::make_channel<BlockReply>(2 * kTransferLimits.fast_in_flight);
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t next = 0;
    auto ask_more = [&](std::uint64_t received) {
        while (next < n && next - received < kTransferLimits.fast_in_flight) {
            asio::co_spawn(executor, ask_block(env.state, env.timings().fast_block_request, next, tx), asio::detached);
            ++next;
        }
    };
    ask_more(0);
    send_tick(ch, tick_progress(0));
    // Progress counts blocks on the disk, not blocks handed to the store: one tick per block written.
    std::uint64_t ticked = 0;
    auto tick_stored = [&]() {
        for (const std::uint64_t stored = store->stored.load(std::memory_order_acquire); ticked < stored;)
            send_tick(ch, tick_progress(running_percent(++ticked, n)));
    };

    std::map<std::uint64_t, Result<kelvo::Value>> arrived;
    for (std::uint64_t received = 0; received < n;) {
        tick_stored();
        if (auto failed = store->failure(); !failed) {
            auto settled = co_await drained();  // no job may outlive the download
            (void)settled;
            co_return failed;
        }
        auto it = arrived.find(received);
        if (it == arrived.end()) {
            auto got = co_await rx.receive();
            if (got.item) arrived.emplace(std::move(got.item->first), std::move(got.item->second));
            continue;
        }
        Result<kelvo::Value> reply = std::move(it->second);
        arrived.erase(it);
        if (!reply) {
            auto settled = co_await drained();
            (void)settled;
            co_return std::unexpected(reply.error());
        }
        const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(block, *size - received * block));
        auto room = co_await room_rx.receive();
        (void)room;
        asio::post(store_strand, [store, k = received, v = std::move(*reply), expected, tx = room_tx]() {
            store->store(k, v, expected);
            (void)tx.try_send(std::monostate{});
        });
        ++received;
        ask_more(received);
    }

    auto all = co_await drained();
    if (!all) co_return all;
    tick_stored();
    const std::string got = store->part.md5();
    if (got != server) co_return std::unexpected(fmt::format("md5 mismatch (got {}, want {})", got, server));
    auto commit_job = [store]() { return store->part.commit(); };
    auto moved = co_await run_blocking(env.blocking, std::move(commit_job));
    if (!moved) co_return moved;
    common::log::info(kTransferLog, "download_fast: {} chunks OK, md5 verified {}", n, server);
    send_tick(ch, tick_done("ok"));
    co_return Result<void>{};
}

}  // namespace session
