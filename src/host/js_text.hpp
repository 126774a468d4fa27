// JSON values written as JavaScript expressions for scripts run in pages (invalid UTF-8 replaced).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {

inline std::string js_value(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string js_string(std::string_view s) { return js_value(nlohmann::json(std::string(s))); }

}  // namespace host
