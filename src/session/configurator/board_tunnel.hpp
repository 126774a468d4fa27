// The board request tunnel: one proxied HTTP request becomes one shell command line that runs curl on the
// board against 127.0.0.1; the board's raw answer comes back gzip-compressed and base64-encoded inside the
// shell reply ("D:") or is left in a file on the board and read in chunks ("S:").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "session/configurator/proxy_types.hpp"

namespace session {

// Runs one shell command line on the board: the server's reply text, or an error text.
using CommandRunner = std::function<asio::awaitable<std::expected<std::string, std::string>>(std::string)>;

inline constexpr std::uint64_t kBoardChunk = 98'304;             // inline limit and chunk size
inline constexpr int kCurlTimeout = 28;

// True for a GET whose path (before any query) ends with "/_blazor": a long poll of the board's pages.
bool is_blazor_poll(const ProxiedRequest& request);

// "/tmp/.vyw.{pid}.{counter}.{random}": the random part is 128 bits in decimal, so that no other user of
// the board can guess the names and plant links there.
std::string proxy_temp_base();

// The single-quoted form of a text for the shell ("'" becomes "'\''").
std::string shell_quote(std::string_view text);

// The complete command line of one exchange, or "method {} is not supported".
std::expected<std::string, std::string> curl_command(const ProxiedRequest& request, std::string_view base,
                                                     std::uint16_t board_port);

// "{rc}:{rest}" split at the first ':'; the left side trimmed must be a signed 32-bit decimal number.
std::optional<std::pair<std::int32_t, std::string_view>> split_rc(std::string_view text);

// curl's output (status line, headers, body) as an answer; interim 1xx heads are skipped.
std::expected<ProxyResponse, std::string> parse_board_answer(std::string_view bytes, bool head_only);

// Carries one request to the board's web server on `board_port`.
asio::awaitable<std::expected<ProxyResponse, std::string>> board_exchange(CommandRunner runner, ProxiedRequest request,
                                                                          std::uint16_t board_port);

// Removes {base}.gz and {base}.in on the board; the outcome is ignored.
asio::awaitable<void> remove_proxy_temp(const CommandRunner& runner, std::string_view base);

}  // namespace session
