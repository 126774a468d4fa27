// The events the session sends the page and their text forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelvo/frame.hpp"

namespace session {

inline constexpr std::string_view kEventConnection = "vyr://connection";
inline constexpr std::string_view kEventParameter = "vyr://parameter";
inline constexpr std::string_view kEventMessage = "vyr://message";
inline constexpr std::string_view kEventQuantum = "vyr://quantum";

inline constexpr std::string_view kConnectionReady = "Connection Ready";
inline constexpr std::string_view kConnectionDisconnected = "Connection State Disconnected";
inline constexpr std::string_view kConnectionAuthFailed = "Connection State Authentication Failed";

struct Event {
    std::string_view name;
    nlohmann::json payload;
};

// The connection text for a client's reason of a lost link.
std::string connection_text(std::string_view reason);
// At most six significant digits, as the page has always shown values ("4321.57", "7.65432e+06").
std::string format_number(double x);
// The "vyr://parameter" payload of a frame.
nlohmann::json parameter_event(const kelvo::Frame& frame);
// The event a frame that no request and no subscription took stands for, if any.
std::optional<Event> frame_event(const kelvo::Frame& frame);

}  // namespace session
