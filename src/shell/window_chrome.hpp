// The main window's title-bar modes and the window operations of the web application's own title bar.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "roots/roots.hpp"

namespace shell {

inline constexpr std::string_view kMainLabel = "main";

// The web-view window "main", looked up afresh each time.
std::expected<host::Window*, std::string> main_window(host::App& app);
// Decorations on exactly when `integrated` is false.
std::expected<void, std::string> apply_title_bar(host::Window& window, bool integrated);
void apply_saved_title_bar(host::App& app, const roots::Roots& roots);
// Answers whether "main" is maximised after the action.
std::expected<bool, std::string> window_action(host::App& app, std::string_view action);
// The rejection text of an unknown action: the action as a JSON-style quoted string.
std::string unknown_window_action(std::string_view action);

}  // namespace shell
