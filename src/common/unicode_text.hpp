// Unicode-aware text helpers: White_Space trimming and the quoted debug form of a text for messages.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Removes Unicode white space from the start only.
std::string_view trim_unicode_start(std::string_view text);
// The text between double quotes, with double quotes, backslashes and control characters escaped by a
// backslash ("\n", "\t", "\r", "\0", else "\u{..}"; U+0080 to U+009F included).
std::string debug_quote(std::string_view text);

}  // namespace common
