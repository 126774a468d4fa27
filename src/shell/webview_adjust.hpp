// Adjustments of the main window's web view, the inspector toggle and the navigation guard.
#pragma once

#include <string>

#include "host/window.hpp"

namespace shell {

void disable_smooth_scrolling(host::Window& window);
void trim_context_menu(host::Window& window);
void keep_inspector_detached(host::Window& window);
// The DOCKED_INSPECTOR rule: "1" or "true" (trimmed, any case) keeps the inspector docked.
bool docked_inspector_requested(const char* value);
// Opens the inspector of the invoking web view, or closes it when open.
void toggle_devtools(host::Window& window);
// The navigation hook: refuses "file:" URLs.
bool block_file_navigation(const std::string& url);

}  // namespace shell
