// Text helpers of the blocking calls: Unicode white-space trimming and quoting for error texts.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Removes Unicode white space from the start only.
std::string_view trim_unicode_start(std::string_view text);
// The text between double quotes, with double quotes, backslashes and control characters escaped by a
// backslash ("\n", "\t", "\r", "\0", else "\u{..}"; U+0080 to U+009F included).
std::string debug_quote(std::string_view text);
// Whether every byte is below 0x80 (eight at a time); ASCII text is valid UTF-8 without further checks.
bool is_ascii(std::string_view bytes);
// is_ascii, else the full UTF-8 check.
bool is_utf8(std::string_view bytes);
// The path as text for a page or a log line: bytes that are not valid UTF-8 become U+FFFD.
std::string show_path(std::string_view path);

}  // namespace bridge
