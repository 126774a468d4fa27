// The transfers' limits in one place (their times are in SessionTimings).
#pragma once

#include <cstddef>

namespace session {

struct TransferLimits {
    // Peer text quoted in errors, ticks and log lines is cut to this many bytes (at a character boundary).
    std::size_t quote_bytes = 256;
};

inline constexpr TransferLimits kTransferLimits{};

}  // namespace session
