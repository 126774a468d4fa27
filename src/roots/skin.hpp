// The web application's skin: its name (from the embedded ".env") and its application title (from
// "skins/Skin_<name>.json"), each set once by the set-up step and read afterwards from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roots {

inline constexpr std::string_view kDefaultSkin = "quorvel";

// The value of the first "skin" line of a key=value text: trimmed, surrounding double quotes removed; the
// default when there is no such line or its value is empty.
std::string parse_skin_name(std::string_view env_text);
// skinInfo.appTitle, trimmed, when it is a non-empty string.
std::optional<std::string> parse_skin_app_title(std::string_view skin_json);

// Once-set cells: the first value stays.
bool set_active_skin(std::string name);
// The skin name; "quorvel" until the set-up step has stored one.
std::string_view active_skin();
bool set_skin_app_title(std::string title);
// Empty unless the skin names a title; readers apply their own default ("Quorvel Manager").
std::optional<std::string_view> skin_app_title();

}  // namespace roots
