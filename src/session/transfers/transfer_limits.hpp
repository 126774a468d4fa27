// The transfers' limits in one place (their times are in SessionTimings).
#pragma once

#include <cstddef>
#include <cstdint>

namespace session {

struct TransferLimits {
    // The largest project a download accepts (the stream's size field holds no more).
    std::uint64_t download_bytes = 0xFFFFFFFFull;
    // The room a download leaves free on the destination's file system.
    std::uint64_t disk_reserve = std::uint64_t{32} << 20;
    // Peer text quoted in errors, ticks and log lines is cut to this many bytes (at a character boundary).
    std::size_t quote_bytes = 256;
};

inline constexpr TransferLimits kTransferLimits{};

}  // namespace session
