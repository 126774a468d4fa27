// The request record of a blocking call and its strict reader.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge {

struct Call {
    std::string op;
    nlohmann::json args = nlohmann::json::array();  // always an array
};

// Reads {"op":..., "args":[...]} (members in any order, others ignored, any member twice refused) or
// ["op", [...]] (one or two elements). White space may surround the value; anything else after it, an
// empty body, a NUL byte anywhere, nesting deeper than common::kMaxJsonDepth levels and more values than the
// body's size allows (4096 plus one per 16 bytes) are refused. The error text describes the fault.
std::expected<Call, std::string> parse_call(std::string_view body);

// The two readers behind parse_call: a quick one for the usual shapes (string arguments only), which answers
// nothing for anything else, and the full one. Both give the same Call for what the quick one accepts.
std::optional<Call> parse_call_fast(std::string_view body);
std::expected<Call, std::string> parse_call_full(std::string_view body);

}  // namespace bridge
