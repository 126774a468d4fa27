// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Bytes that are not valid UTF-8 become U+FFFD (one per maximal invalid subsequence).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of the longest well-formed UTF-8 prefix (NUL counts as a character).
size_t utf8_valid_prefix(std::string_view bytes);
// At most `max_bytes` of a UTF-8 text, never ending inside a character.
std::string_view utf8_cut(std::string_view text, size_t max_bytes);
// Takes the next line off the front of `rest` (without its line feed); for `while (!rest.empty())` loops.
std::string_view next_line(std::string_view& rest);
// Trims ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim(std::string_view s);

// ASCII letters in lower case, every other byte as it is: never the locale's rules (a Turkish locale
// lowers "I" to a dotless i), so keywords, schemes, header names and hex digests compare the same anywhere.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
void ascii_lower_in_place(std::string& s);
std::string ascii_lower(std::string_view s);
// Whether `a` and `b` are equal once their ASCII letters are lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace common
