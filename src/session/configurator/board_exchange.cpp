// The asynchronous half of the tunnel: runs the command line, reads the inline or staged answer.
#include <charconv>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "session/configurator/board_tunnel.hpp"
#include "session/configurator/configurator_limits.hpp"
#include "session/core/chunk_decode.hpp"
#include "session/core/server_reply.hpp"

namespace session {
namespace {

using Answer = std::expected<ProxyResponse, std::string>;

// The decoder's size error in the words the proxy's page shows.
std::expected<std::string, std::string> bounded(std::expected<std::string, std::string> decoded) {
    // Recognises the error by its exact text, so the wording in gunzip and here must change
    // together. The size in the replacement is fixed text and does not follow the limit.
    if (!decoded && decoded.error() == fmt::format("gzip: decompressed data larger than {} bytes", kConfiguratorLimits.board_answer))
        return std::unexpected(std::string("gzip: answer larger than 24 MiB"));
    return decoded;
}

// Accepts decimal digits with white space around them and one leading plus, so " +120" gives 120;
// signs such as "-" or "++" give nothing.
std::optional<std::uint64_t> read_size(std::string_view text) {
    text = common::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only digits are left by now, so a failure here means a number too large for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Reads a staged answer of `n` compressed bytes in chunks; the files are removed afterwards in every case.
asio::awaitable<std::expected<std::string, std::string>> fetch_staged(const CommandRunner& runner,
                                                                      const std::string& base, std::uint64_t n) {
    std::string packed;
    // `n` comes from the board; the caller must have checked it against the staged size limit
    // before this reservation.
    packed.reserve(n);
    // Base64 writes four characters for each started group of three bytes: 10 bytes would need 16.
    static constexpr std::size_t kBoardChunkText = (kBoardChunk + 2) / 3 * 4;
    // Failures are recorded and the loop is left, instead of returning, so that the files are
    // removed before the error is reported.
    std::optional<std::string> failure;
    // Rounded up so that the last, partial chunk is read too: 2500 bytes in chunks of 1000 would
    // take 3 reads. A size of 0 takes none and ends as gunzip's end-of-file error.
    const std::uint64_t chunks = (n + kBoardChunk - 1) / kBoardChunk;
    for (std::uint64_t i = 0; i < chunks && !failure; ++i) {
        // `skip` counts blocks of `bs` bytes, so chunk i starts at i times the chunk size. The
        // base is inserted unquoted and must be free of spaces and shell characters.
        std::string line = fmt::format("dd if={}.gz bs={} skip={} count=1 2>/dev/null | base64 -w0", base,
                                       kBoardChunk, i);
        auto reply = co_await runner(std::move(line));
        if (!reply) {
            failure = reply.error();
            break;
        }
        // Checked before parsing: an honest reply is the chunk's base64 text in a small JSON envelope.
        if (reply->size() > 2 * kBoardChunkText + 4096) {
            failure = fmt::format("the board sent more than the {} bytes a chunk read asks for", kBoardChunk);
            break;
        }
        auto out = shell_output(*reply);
        if (!out) {
            failure = "the board refused to read its staging file";
            break;
        }
        std::string text;
        for (char c : *out) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
            // A read of one chunk never needs more text than that chunk's base64 form.
            if (text.size() == kBoardChunkText) {
                failure = fmt::format("the board sent more than the {} bytes a chunk read asks for", kBoardChunk);
                break;
            }
            text.push_back(c);
        }
        // The break above leaves only the character loop; this one keeps the partial text from
        // being decoded.
        if (failure) break;
        auto bytes = common::base64_decode(text);
        if (!bytes) {
            failure = "base64: " + bytes.error();
            break;
        }
        // Keeps the collected bytes within the announced size, and so within the memory reserved.
        if (packed.size() + bytes->size() > n) {
            failure = fmt::format("the board sent more than the announced {} bytes", n);
            break;
        }
        packed += *bytes;
    }
    co_await remove_proxy_temp(runner, base);
    if (failure) co_return std::unexpected(*failure);
    // A short chunk is not noticed in the loop; the missing bytes show up in this total.
    if (packed.size() != n) co_return std::unexpected(fmt::format("received {} of {} bytes", packed.size(), n));
    co_return bounded(gunzip(packed, kConfiguratorLimits.board_answer));
}

}  // namespace

asio::awaitable<void> remove_proxy_temp(const CommandRunner& runner, std::string_view base) {
    // Both files share the base: "/tmp/x" removes "/tmp/x.gz" and "/tmp/x.in". The outcome is
    // ignored, so a failed clean-up does not replace the exchange's own result.
    std::string line = fmt::format("rm -f {0}.gz {0}.in", base);
    (void)co_await runner(std::move(line));
}

// The runner and the request are taken by value so that they live in the coroutine's frame across
// each suspension. The helpers can take references because they are awaited here, while that frame
// exists.
asio::awaitable<Answer> board_exchange(CommandRunner runner, ProxiedRequest request, std::uint16_t board_port) {
    const std::string base = proxy_temp_base();
    auto line = curl_command(request, base, board_port);
    if (!line) co_return std::unexpected(line.error());
    auto reply = co_await runner(std::move(*line));
    if (!reply) co_return std::unexpected(reply.error());
    auto output = shell_output(*reply);
    if (!output) co_return std::unexpected(std::string("the board could not run the request"));
    const std::string_view info = common::trim(*output);
    const auto unexpected_reply = [&] { return std::unexpected(fmt::format("unexpected reply {}", common::debug_quote(info))); };

    std::string answer;
    std::int32_t rc = 0;
    // "D:" carries the answer inline and "S:" the size of a staged file, each with curl's exit
    // code. A marker whose rest cannot be split falls through to the last branch as an unexpected
    // reply.
    if (auto d = info.starts_with("D:") ? split_rc(info.substr(2)) : std::nullopt) {
        rc = d->first;
        auto decoded = bounded(decode_chunk(d->second, kConfiguratorLimits.board_answer));
        if (!decoded) co_return std::unexpected(decoded.error());
        answer = std::move(*decoded);
    } else if (auto s = info.starts_with("S:") ? split_rc(info.substr(2)) : std::nullopt) {
        rc = s->first;
        auto n = read_size(s->second);
        if (!n) co_return unexpected_reply();
        // Checked before fetch_staged, which reserves this much memory. As that function's own
        // clean-up is then not reached, the files are removed here.
        if (*n > kConfiguratorLimits.staged_size) {
            co_await remove_proxy_temp(runner, base);
            co_return unexpected_reply();
        }
        auto staged = co_await fetch_staged(runner, base, *n);
        if (!staged) co_return std::unexpected(staged.error());
        answer = std::move(*staged);
    } else {
        co_await remove_proxy_temp(runner, base);
        co_return unexpected_reply();
    }

    // A timeout counts only when nothing arrived; bytes received before it are still parsed. For a
    // Blazor poll, silence is a normal outcome, so the caller gets an empty response marked for
    // another poll.
    if (answer.empty() && rc == kCurlTimeout) {
        if (!is_blazor_poll(request)) co_return std::unexpected(std::string("the board's web server did not answer within 8 s"));
        ProxyResponse empty;
        empty.poll_again = true;
        co_return empty;
    }
    // An answer to HEAD has no body even when its headers state a length, so the parser is told
    // the method.
    co_return parse_board_answer(answer, request.method == "HEAD");
}

}  // namespace session
