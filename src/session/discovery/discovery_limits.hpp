// The discovery's limits in one place (its times are in DiscoveryTimes).
#pragma once

#include <cstddef>

namespace session {

struct DiscoveryLimits {
    std::size_t parallel_probes = 64;     // registry addresses probed at once
    std::size_t http_body = 1024 * 1024;  // bytes of a registry or server-info answer
};

inline constexpr DiscoveryLimits kDiscoveryLimits{};

}  // namespace session
