// The script that hands one event to a page, built in one buffer: an event costs about one copy of its
// payload's text while it waits for the main thread and the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {

// Undelivered events (waiting for the main thread or still run by a page) are held to this many bytes.
inline constexpr std::size_t kEventBudgetBytes = std::size_t{32} << 20;

// "window.__QM__&&window.__QM__._event(<event as a JS string>,<payload as JSON>)"; text that is not UTF-8
// becomes U+FFFD.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace host
