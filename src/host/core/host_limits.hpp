// The window host's size limits in one place.
#pragma once

#include <cstddef>

namespace host {

struct HostLimits {
    // A project text can be large: the page sends it whole and an archive keeps it as one value. No request
    // body and no single value of an archive is read beyond this.
    std::size_t project_text = std::size_t{512} << 20;
    // Texts from pages handed to the toolkit (window titles, message boxes) are cut to this many bytes at a
    // character boundary: the X server refuses over-long requests.
    std::size_t toolkit_text = 64 * 1024;
};

inline constexpr HostLimits kHostLimits{};

}  // namespace host
