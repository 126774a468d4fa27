// One request read by the web-configurator proxy and one answer for its client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace session {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProxiedRequest {
    std::string method;
    std::string path;     // origin form, query included
    HeaderList headers;   // names as received, values lossy UTF-8
    std::string body;     // at most 64 KiB
};

struct ProxyResponse {
    HeaderList headers;
    std::string body;
    std::uint16_t status = 200;
    bool head_only = false;
    bool poll_again = false;  // an empty answer standing for a long poll that timed out on the board
};

}  // namespace session
