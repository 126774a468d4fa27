// Socket helpers with time limits, for connecting and logging in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kelvo/error.hpp"

namespace kelvo::detail {

using asio::ip::tcp;

// Resolves host and port and connects to the first address that accepts, all within `timeout`.
asio::awaitable<std::expected<tcp::socket, KelvoError>> connect_to(const std::string& host, std::uint16_t port,
                                                                 std::chrono::milliseconds timeout);

enum class ReadOutcome { Ok, Timeout, Error };
struct ReadResult {
    ReadOutcome outcome;
    std::error_code ec;
};
// Reads exactly buf.size() bytes unless `timeout` passes first.
asio::awaitable<ReadResult> read_exact(tcp::socket& socket, std::span<std::uint8_t> buf,
                                       std::chrono::milliseconds timeout);

}  // namespace kelvo::detail
