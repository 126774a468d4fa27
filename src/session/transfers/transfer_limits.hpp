// The transfers' limits in one place (their times are in SessionTimings).
#pragma once

#include <cstddef>

namespace session {

struct TransferLimits {
    // Bytes a part file may have queued for writing and hashing; past twice this a download waits.
    std::size_t queued_bytes = std::size_t{32} << 20;
    // Peer text quoted in errors, ticks and log lines is cut to this many bytes (at a character boundary).
    std::size_t quote_bytes = 256;
};

inline constexpr TransferLimits kTransferLimits{};

}  // namespace session
