/*
 * Carries out title-bar changes and window actions on the main window's GTK window. Errors travel
 * back as text in std::expected, so a command can hand them to the page, while the start-up path
 * through apply_saved_title_bar logs them instead.
 */
#include "shell/window_chrome.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "shell/setup_files.hpp"

namespace shell {
namespace {
constexpr std::string_view kTarget = common::log_target::kWindowChrome;
}

std::expected<host::Window*, std::string> main_window(host::App& app) {
    host::Window* w = app.window(kMainLabel);
    if (!w) return std::unexpected(std::string("main window is gone"));
    return w;
}

std::expected<void, std::string> apply_title_bar(host::Window& window, bool integrated) {
    if (!window.gtk) return std::unexpected(std::string("window is not available"));
    // The flag is inverted: an integrated title bar means the page draws its own, so the system
    // decoration is switched off.
    gtk_window_set_decorated(window.gtk, integrated ? FALSE : TRUE);
    return {};
}

void apply_saved_title_bar(host::App& app, const roots::Roots& roots) {
    // No `problem` is passed, because prepare_setup_files has read the same file just before and
    // logged what was wrong with it.
    bool integrated = read_integrated_title_bar(roots.storage);
    host::Window* w = app.window(kMainLabel);
    if (!w) return;
    if (auto r = apply_title_bar(*w, integrated); !r)
        common::log::warn(kTarget, "integrated title bar ({}): {}", integrated ? "true" : "false", r.error());
}

// Invalid UTF-8 in the name is replaced during the dump; with the default handler it would throw
// while the error message is being built.
std::string unknown_window_action(std::string_view action) {
    // A JSON string literal gives the escaping of quotes, backslashes and control characters.
    return "unknown window action " +
           nlohmann::json(std::string(action)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each successful action answers with the maximized state GTK reports at that moment. The window
// manager may apply a toggle later, so the value can still be the earlier state.
std::expected<bool, std::string> window_action(host::App& app, std::string_view action) {
    auto mw = main_window(app);
    if (!mw) return std::unexpected(mw.error());
    GtkWindow* g = (*mw)->gtk;
    if (action == "drag") {
        // Display, seat and pointer can each be null, and the chain carries a null through to the
        // single check below.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g));
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected(std::string("drag: no pointer device"));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The move starts as if mouse button 1 were held at the pointer's position in screen
        // coordinates, and the window manager then takes over the drag.
        gtk_window_begin_move_drag(g, 1, x, y, gtk_get_current_event_time());
    } else if (action == "minimize") {
        gtk_window_iconify(g);
    } else if (action == "toggle_maximize") {
        if (gtk_window_is_maximized(g)) gtk_window_unmaximize(g);
        else gtk_window_maximize(g);
    } else if (action == "close") {
        // The close request goes through the event loop after this command has answered.
        GtkWidget* widget = GTK_WIDGET(g_object_ref(g));
        // The reference taken above keeps the widget valid until the posted function has run,
        // which then gives it back.
        host::post_to_main([widget] {
            gtk_window_close(GTK_WINDOW(widget));
            g_object_unref(widget);
        });
    } else if (action != "is_maximized") {
        // "is_maximized" is the one name that does nothing here and goes straight to the return
        // below; other unmatched names end in this error.
        return std::unexpected(unknown_window_action(action));
    }
    return static_cast<bool>(gtk_window_is_maximized(g));
}

}  // namespace shell
