/*
 * Decides whether a page may call a plug-in command. A fixed table of command names is turned into
 * a hash set on first use, and check_plugin_command combines a lookup in it with tests on the
 * calling window and page. Whatever is not listed is refused, so a new command stays blocked until
 * it is added to the table.
 */
#include "host/acl.hpp"

#include <array>
#include <fmt/format.h>
#include <unordered_set>

namespace host {
namespace {

// The default sets of the nine core families plus the dialog plug-in's message command.
constexpr std::array<std::string_view, 93> kAllowed = {
    // app (8)
    "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|tauri_version",
    "plugin:app|bundle_type", "plugin:app|supports_multiple_windows", "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // event (4)
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // image (5)
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get", "plugin:menu|popup",
    "plugin:menu|create_default", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|text",
    "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|is_checked",
    "plugin:menu|set_checked", "plugin:menu|set_accelerator", "plugin:menu|set_icon",
    // path (8)
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // window (28)
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title", "plugin:window|theme",
    "plugin:window|is_always_on_top", "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point", "plugin:window|available_monitors", "plugin:window|cursor_position",
    "plugin:window|activity_name", "plugin:window|scene_identifier", "plugin:window|internal_toggle_maximize",
    // dialog (1)
    "plugin:dialog|message",
};

// Built once, on the first call, and shared from then on; initialization of a local static is
// thread-safe. The views point at string literals, which live as long as the program. The array's
// declared size must match its list: too small does not compile, while too large leaves empty
// names at the end, and the empty string would then count as allowed.
const std::unordered_set<std::string_view>& allowed_set() {
    static const std::unordered_set<std::string_view> set(kAllowed.begin(), kAllowed.end());
    return set;
}

}  // namespace

// The whole name has to match, including case and the "plugin:" prefix; there are no wildcards or
// family-wide entries.
bool capability_allows(std::string_view command) { return allowed_set().contains(command); }

// Counts distinct names, so a command listed twice in the table would count once.
std::size_t capability_size() { return allowed_set().size(); }

std::expected<void, std::string> check_plugin_command(std::string_view command, std::string_view window_label,
                                                      bool own_page) {
    // All three conditions must hold. "plugin:event|emit" passes from the window "main" showing
    // the program's own page, but not from a window with another label, nor from "main" while
    // own_page is false.
    if (own_page && window_label == "main" && capability_allows(command)) return {};
    // The text is the same whichever condition failed, so the caller learns the command's name but
    // not the cause.
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

}  // namespace host
