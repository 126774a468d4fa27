// The blocking calls' limits in one place.
#pragma once

#include <cstddef>

namespace bridge {

struct CallLimits {
    // A path argument longer than this is never moved into the instance folder.
    std::size_t remap_length = 4096;
    // The highest number a download's name is given before the save gives up on finding a free one.
    unsigned download_number = 999;
};

inline constexpr CallLimits kCallLimits{};

}  // namespace bridge
