// The window host's size and time limits in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace host {

struct HostLimits {
    // A project text can be large: the page sends it whole and an archive keeps it as one value. No request
    // body and no single value of an archive is read beyond this.
    std::size_t project_text = std::size_t{512} << 20;
    // Texts from pages handed to the toolkit (window titles, message boxes) are cut to this many bytes at a
    // character boundary: the X server refuses over-long requests.
    std::size_t toolkit_text = 64 * 1024;
    // A window for outside pages prints only this soon after the user's click or key press (the engine does
    // not say whether a print request comes from the user); it is the time the engine itself lets a page's
    // timers act for the user.
    std::chrono::milliseconds print_after_input{1000};
};

inline constexpr HostLimits kHostLimits{};

}  // namespace host
