// Small text forms shared by the codec and the client's log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo {

// "[0A, FF]": bytes as a bracketed list of two-digit upper-case hex numbers.
std::string hex_list(std::span<const std::uint8_t> bytes);
// Compact duration: "10.503s", "180s", "1.5ms", "0ns".
std::string duration_text(std::chrono::nanoseconds d);
// A text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);
// Shortest round-trip decimal, never in exponent form ("1", "0.1", "-0", "NaN", "inf").
std::string float_display(double v);
std::string float_display(float v);
// Shortest round-trip with a fractional part; exponent form at >= 1e16 or non-zero < 1e-4 ("1.0", "1e16").
std::string float_debug(double v);
std::string float_debug(float v);

}  // namespace kelvo
