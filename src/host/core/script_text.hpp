// JSON values written as JavaScript expression text for scripts run in pages. Strings become double-quoted
// JavaScript string literals: the quote, the backslash and the control characters are escaped (\n, \t, ...,
// \xHH for the others: four bytes instead of JSON's six), everything else is copied as it is, and bytes that
// are not UTF-8 become U+FFFD, one per maximal invalid subsequence (as JSON serialisers replace them).
//
// The cost is a few copies of the text: plain bytes are found and stored eight at a time, an escape is one
// store from a table, and the output is sized exactly by a first pass, so it is never copied as it grows.
// A page receives the value that nlohmann::json::dump(..., error_handler_t::replace) describes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {

// The length of s as a string literal, quotes included, when s is UTF-8 (invalid bytes may add a little).
std::size_t js_string_size(std::string_view s);
// Appends s as a string literal. It writes whole words: a buffer reserved for the text holds this much more,
// or it grows.
void append_js_string(std::string& out, std::string_view s);
inline constexpr std::size_t kJsStringSlack = 8;
// About the length of v as JavaScript text: the exact length of its strings, a guess for the rest.
std::size_t js_text_size(const nlohmann::json& v);
// Appends v as JavaScript text (objects with their members in the value's order).
void append_js_text(std::string& out, const nlohmann::json& v);

}  // namespace host
