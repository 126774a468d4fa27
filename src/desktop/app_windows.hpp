// Extra windows of the application, one per kind of page, sized to the screen; links that ask for a new
// window go to the system's browser.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/command.hpp"

namespace desktop {

// "app-window-" and the ASCII letters and digits of kind.
std::string app_window_label(std::string_view kind);
// A given size clamped to 200..10000, else the default.
double app_window_extent(std::optional<double> given, double fallback);
// The factor (0.25 to 1) that fits a window of this logical size into the work area; 1 without one.
double app_window_scale_for(const std::optional<host::WorkArea>& area, double width, double height);
// The absolute http(s) URL as the parser writes it; "openAppWindow: {}" or "openAppWindow: not a web URL: {}".
std::expected<std::string, std::string> parse_app_window_url(const std::string& text);
// "components/web/frame.html" resolved against the main window's URL, with the query pair url=<target>.
std::expected<std::string, std::string> frame_page_url(const std::string& main_url, const std::string& target);
// application/x-www-form-urlencoded text of a value.
std::string form_encode(std::string_view value);

// The new-window handler: http and https addresses the user asked for (a click, not a script on its own) go
// to the system opener; no window is made.
void app_window_new_window(host::App& app, const std::string& url, bool user_gesture);

void cmd_open_app_window(const std::shared_ptr<host::CommandCall>& call);

}  // namespace desktop
