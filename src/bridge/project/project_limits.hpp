// The project archives' limits in one place (the largest single value is the host's project text limit).
#pragma once

#include <cstddef>

namespace bridge {

struct ProjectLimits {
    // KNX archive entries larger than this (uncompressed) are refused rather than allocated. The answer
    // travels to the page as one text, so the bounds stay well below what a web process can hold twice over.
    std::size_t ets_entry_bytes = std::size_t{256} << 20;
    // One KNX call inflates at most this much in total; a call naming more is refused.
    std::size_t ets_call_bytes = std::size_t{256} << 20;
};

inline constexpr ProjectLimits kProjectLimits{};

}  // namespace bridge
