// The work behind the commands whose outcome is more than one session operation, apart from the command
// calls, so it can be driven directly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "session/core/vyr_state.hpp"

namespace session {

using Answer = std::expected<nlohmann::json, std::string>;

// Lists the server's parameter uids and queries the value of each; null.
asio::awaitable<Answer> query_parameters_uid(VyrState& state);
// Writes a parameter from its page texts; null.
asio::awaitable<Answer> send_parameter_value(VyrState& state, std::string uid_text, std::string value_type,
                                             std::string value);
// A console command under a keepalive hold of its limit plus 30 s; {"status": info}.
asio::awaitable<Answer> run_console(VyrState& state, std::string command, std::optional<std::uint64_t> timeout_secs);
// The KNX gateway script started or stopped; null whatever the server answers.
asio::awaitable<Answer> knx_gateway(VyrState& state, bool start);

}  // namespace session
