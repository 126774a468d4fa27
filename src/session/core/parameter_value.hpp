// Texts from the page read as numbers and typed values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/value.hpp"

namespace session {

// The port text, trimmed; an optional "+" and decimal digits up to 65535, else the server's default port.
std::uint16_t parse_port(std::string_view text);
// An optional "+" and one or more ASCII digits, nothing else, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// The value a parameter write carries, by its type name ("int", "float", "bool", ...; anything else: text).
std::expected<kelvo::Value, std::string> parse_parameter_value(std::string_view value_type, std::string_view value);

}  // namespace session
