// Compact JSON text of a reply value, all in ASCII: characters outside ASCII written as \uXXXX escapes
// (UTF-16 units, lower-case hex), the same text nlohmann's dump(-1, ' ', true) gives, but written in runs;
// unlike that writer it leaves DEL (0x7f) as it is, since it is ASCII.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge {

void append_json_ascii(std::string& out, const nlohmann::json& value);
// A JSON string literal; bytes that are not valid UTF-8 become \ufffd.
void append_json_string_ascii(std::string& out, std::string_view s);

}  // namespace bridge
