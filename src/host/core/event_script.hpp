// The script text that hands events to a page. Built where the page queue builds its
// batches (never on the thread that reads a peer): an event costs about one copy of its payload's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {

// Undelivered events (waiting for the main thread or still run by a page) are held to this many bytes.
inline constexpr std::size_t kEventBudgetBytes = std::size_t{32} << 20;

// "window.__QM__&&window.__QM__._event(<event as a JS string>,<payload>)"; text that is not UTF-8 becomes
// U+FFFD. Scripts of several events joined with ';' run them in order.
std::string event_script(std::string_view event, const nlohmann::json& payload);
// About the length of event_script's text, from the payload's shape alone (no pass over its text).
std::size_t event_script_estimate(std::string_view event, const nlohmann::json& payload);

}  // namespace host
