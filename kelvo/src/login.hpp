// Logging one socket in: the scrambled login frame, the optional preamble and the auth response.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kelvo/client.hpp"

namespace kelvo::detail {

// "{user}|{password}" as UTF-8 with every byte XORed with the scrambling byte.
std::vector<std::uint8_t> login_payload(const std::string& user, const std::string& password, std::uint8_t scramble);
Frame login_frame(const ClientConfig& config, std::uint32_t param_id);
Frame relation_frame(std::uint32_t monitor_uid);
Frame heartbeat_frame();

// Writes the login frame and reads the reply; gives the socket's UID.
asio::awaitable<std::expected<std::uint32_t, KelvoError>> login(asio::ip::tcp::socket& socket, std::uint32_t param_id,
                                                                const ClientConfig& config);
asio::awaitable<std::expected<std::uint32_t, KelvoError>> read_auth_response(asio::ip::tcp::socket& socket,
                                                                             const Header& header,
                                                                             const ClientConfig& config);

}  // namespace kelvo::detail
