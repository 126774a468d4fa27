// A server's own page server_info.php: its type (skin) and name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace session {

struct ServerInfo {
    std::string skin;
    std::string name;

    bool operator==(const ServerInfo&) const = default;
};

// {"quorvel_config": {"skin": text, "name": text}}: a skin that is empty after trimming gives nothing; a
// missing, mistyped or blank name is "No Name".
std::optional<ServerInfo> parse_server_info(std::string_view text);

// GET http://{ip}/server_info.php within `limit`; any failure gives nothing.
std::optional<ServerInfo> fetch_server_info(std::string_view ip, std::chrono::milliseconds limit);

}  // namespace session
