// The discovery's limits in one place (its times are in DiscoveryTimes).
#pragma once

#include <cstddef>

namespace session {

struct DiscoveryLimits {
    // Registry addresses probed (all at once, so the search keeps its fixed time bound); the rest are left out
    // with a warning.
    std::size_t registry_probes = 256;
    // Bytes of a registry or server-info answer.
    std::size_t http_body = 1024 * 1024;
};

inline constexpr DiscoveryLimits kDiscoveryLimits{};

}  // namespace session
