// Operations on the windows of the application by label. Main thread only.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "host/app.hpp"

namespace host {
namespace {

// std::unexpected converts to std::expected of any value type, so one helper serves methods with
// different results.
std::unexpected<std::string> not_found(std::string_view label) {
    return std::unexpected("window not found: " + std::string(label));
}

std::optional<WorkArea> area_of(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);   // already in logical units
    return WorkArea{r.x, r.y, r.width, r.height, gdk_monitor_get_scale_factor(monitor)};
}

// Room the window manager's frame takes around a decorated window (title bar, borders).
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

}  // namespace

// A framed 1200x900 window on a 1024x768 area gets 1008x720. The minimum width is applied last and
// wins over the area: with a minimum of 1100 the same window opens 1100 wide. An area without
// size, such as a default WorkArea, leaves the request unchanged.
std::pair<int, int> fit_to_work_area(int width, int height, int min_width, bool framed, const WorkArea& area) {
    if (area.width <= 0 || area.height <= 0) return {width, height};
    int room_w = area.width - (framed ? kFrameWidth : 0);
    int room_h = area.height - (framed ? kFrameHeight : 0);
    // The floor of 1 matters on a very low area: a height of 40 less the frame gives -8, which is
    // no valid window height.
    return {std::max(std::min(width, room_w), min_width), std::max(std::min(height, room_h), 1)};
}

bool window_manager_running() {
    GdkScreen* screen = gdk_screen_get_default();
    // The name query below works on X11 screens only, so other backends, and a missing screen,
    // count as having a manager.
    if (!screen || !GDK_IS_X11_SCREEN(screen)) return true;
    const char* name = gdk_x11_screen_get_window_manager_name(screen);
    // GDK reports "unknown" when it finds no window manager that identifies itself.
    return name && std::string_view(name) != "unknown";
}

std::expected<void, std::string> App::load_url(std::string_view label, const std::string& url) {
    Window* w = window(label);
    if (!w) return not_found(label);
    load_in(*w, url);
    return {};
}

std::expected<std::string, std::string> App::view_url(std::string_view label) {
    Window* w = window(label);
    if (!w) return not_found(label);
    const char* uri = webkit_web_view_get_uri(w->view);
    // WebKit returns null until something has been loaded; the string is its own, hence the copy
    // below.
    if (!uri) return std::unexpected(std::string("the web view shows no page"));
    return std::string(uri);
}

std::expected<void, std::string> App::unminimize(std::string_view label) {
    Window* w = window(label);
    if (!w) return not_found(label);
    gtk_window_deiconify(w->gtk);
    return {};
}

std::expected<void, std::string> App::present(std::string_view label) {
    Window* w = window(label);
    if (!w) return not_found(label);
    // No input event is at hand to supply a timestamp, so the window manager may decide not to
    // give the window focus.
    gtk_window_present_with_time(w->gtk, GDK_CURRENT_TIME);
    // Puts the keyboard focus on the page, so that keys reach it without a click first.
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
}

std::expected<void, std::string> App::set_inner_size(std::string_view label, int width, int height) {
    Window* w = window(label);
    if (!w) return not_found(label);
    // GTK accepts only positive sizes here, so zero and negative ones are turned into an error
    // before the call.
    if (width < 1 || height < 1) return std::unexpected(std::string("window size must be positive"));
    gtk_window_resize(w->gtk, width, height);
    return {};
}

// The result may differ from what set_inner_size asked for, as the window manager can constrain
// the size.
std::expected<std::pair<int, int>, std::string> App::inner_size(std::string_view label) {
    Window* w = window(label);
    if (!w) return not_found(label);
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk, &width, &height);
    return std::pair{width, height};
}

std::expected<void, std::string> App::set_zoom(std::string_view label, double zoom) {
    Window* w = window(label);
    if (!w) return not_found(label);
    // Written as a negation so that NaN is refused too; `zoom <= 0` would let it through.
    if (!(zoom > 0)) return std::unexpected(std::string("zoom must be positive"));
    webkit_web_view_set_zoom_level(w->view, zoom);
    return {};
}

std::expected<double, std::string> App::zoom(std::string_view label) {
    Window* w = window(label);
    if (!w) return not_found(label);
    return webkit_web_view_get_zoom_level(w->view);
}

std::expected<std::string, std::string> App::title(std::string_view label) {
    Window* w = window(label);
    if (!w) return not_found(label);
    const char* t = gtk_window_get_title(w->gtk);
    // A window without a title gives a null pointer, from which std::string must not be built; the
    // caller gets an empty string.
    return std::string(t ? t : "");
}

std::optional<WorkArea> App::monitor_work_area(std::string_view label) {
    Window* w = window(label);
    if (!w) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk));
    // The GdkWindow exists only once the widget is realized. Before that the result is empty, just
    // as for an unknown label.
    if (!gdk) return std::nullopt;
    return area_of(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
}

std::optional<WorkArea> App::primary_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // The display may have no primary monitor; area_of turns that null into an empty result.
    return area_of(gdk_display_get_primary_monitor(display));
}

}  // namespace host
