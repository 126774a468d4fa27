// The web configurator's limits in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace session {

struct ConfiguratorLimits {
    std::uint64_t board_answer = 25'165'824;  // 24 MiB: curl's file size limit and output cut on the board
    std::uint64_t staged_size = 27'262'976;   // 26 MiB: the most an honest "S:" line announces
    std::size_t request_headers = 64;         // header lines of a page's request
    std::size_t response_headers = 96;        // header lines of the board's answer
    std::size_t request_head = 65'536;        // bytes of a page's request head
    std::uint64_t request_body = 65'536;      // bytes of a page's request body
    std::size_t board_ports = 16;             // board ports with a listener at once
    // Proxied connections open at once over all listeners; further clients wait in the listen backlog.
    std::size_t proxy_connections = 256;
};

inline constexpr ConfiguratorLimits kConfiguratorLimits{};

}  // namespace session
