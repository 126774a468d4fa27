// Text helpers of the blocking calls (the Unicode trimming and quoting come from common).
#pragma once

#include <string>
#include <string_view>

#include "common/unicode_text.hpp"

namespace bridge {

using common::debug_quote;
using common::trim_unicode;
using common::trim_unicode_start;

// Whether every byte is below 0x80 (eight at a time); ASCII text is valid UTF-8 without further checks.
bool is_ascii(std::string_view bytes);
// is_ascii, else the full UTF-8 check.
bool is_utf8(std::string_view bytes);
// The path as text for a page or a log line: bytes that are not valid UTF-8 become U+FFFD.
std::string show_path(std::string_view path);

}  // namespace bridge
