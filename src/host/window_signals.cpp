#include "host/window_signals.hpp"

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "host/clipboard_guard.hpp"
#include "host/core/host_limits.hpp"
#include "host/host_log.hpp"
#include "host/window_table.hpp"

namespace host {
namespace {

// A window without the app interface never shows one of our pages, in the window, a frame or a popup: such a
// page would run with our origin beside the outside page that led there.
bool refused_scheme(const WindowHooks& hooks, const Window* w, const char* uri) {
    if (!w || w->app_interface || !hooks.own_scheme) return false;
    const char* scheme = g_uri_peek_scheme(uri);   // lower case; null when the address has none
    return scheme && hooks.own_scheme(scheme);
}

// The one exception: the page the program itself loads into such a window (the frame page of an application
// window) passes once, as that load; a page asking for the same address later is refused like any other.
bool program_load(Window* w, const char* uri) {
    if (!w || !w->program_load_pending || w->program_page != uri) return false;
    w->program_load_pending = false;
    return true;
}

// Whether the user started the action: the engine says so for a click and for the page's timers for a while
// after it, so the window's last input is claimed as well, and only the first action gets it.
bool user_started(WebKitNavigationAction* action, Window* w) {
    return action && webkit_navigation_action_is_user_gesture(action) && w && w->gesture.claim();
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* hooks = static_cast<WindowHooks*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    Window* w = hooks->windows.of_view(view);
    const bool gesture = user_started(action, w);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No window is made for a page; the window's handler decides what happens to the address.
        if (uri && w && w->on_new_window && !refused_scheme(*hooks, w, uri)) w->on_new_window(uri, gesture);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!uri) return FALSE;
    std::string url(uri);
    bool allowed = true;
    for (const auto& p : hooks->plugins)
        if (p.on_navigation && !p.on_navigation(url)) allowed = false;
    if (allowed && refused_scheme(*hooks, w, uri) && !program_load(w, uri)) allowed = false;
    if (allowed && w && w->on_navigation && !w->on_navigation(url, gesture)) allowed = false;
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (w) note_navigation(*w, uri);
    return FALSE;
}

// window.open reaches this signal rather than the policy decision; it is refused the same way.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* hooks = static_cast<WindowHooks*>(data);
    Window* w = hooks->windows.of_view(view);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const bool gesture = user_started(action, w);
    if (uri && w && w->on_new_window && !refused_scheme(*hooks, w, uri)) w->on_new_window(uri, gesture);
    return nullptr;
}

// A click or a key press on the view is the user's; what the page does with it is decided when it acts.
gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    Window* w = static_cast<WindowHooks*>(data)->windows.of_view(WEBKIT_WEB_VIEW(widget));
    if (w && event->type == GDK_BUTTON_PRESS) w->gesture.pressed(UserGesture::Clock::now());
    if (w && event->type == GDK_BUTTON_RELEASE) w->gesture.released(UserGesture::Clock::now());
    return FALSE;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    Window* w = static_cast<WindowHooks*>(data)->windows.of_view(WEBKIT_WEB_VIEW(widget));
    if (w && event->type == GDK_KEY_PRESS) w->gesture.pressed(UserGesture::Clock::now());
    if (w && event->type == GDK_KEY_RELEASE) w->gesture.released(UserGesture::Clock::now());
    return FALSE;
}

// An outside page prints only right after the user's input, once per input: the print dialog is modal, and a
// page that asks again after each Cancel would hold every window of the program.
gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
    Window* w = static_cast<WindowHooks*>(data)->windows.of_view(view);
    if (w && w->app_interface) return FALSE;
    if (w && w->gesture.claim_recent(UserGesture::Clock::now(), kHostLimits.print_after_input)) return FALSE;
    common::log::debug(kHostLog, "window {}: print refused: no user gesture", w ? w->label : std::string("?"));
    return TRUE;
}

// A committed load replaces the page: channels of the previous page stop delivering.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (Window* w = static_cast<WindowHooks*>(data)->windows.of_view(view)) {
        w->page->value.fetch_add(1);
        note_main_commit(*w);
    }
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* hooks = static_cast<WindowHooks*>(data);
    Window* w = hooks->windows.of_widget(widget);
    if (!w) return FALSE;
    WindowEvent ev{WindowEventKind::close_requested};
    if (hooks->window_event) hooks->window_event(*w, ev);
    return ev.prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
    auto* hooks = static_cast<WindowHooks*>(data);
    if (Window* w = hooks->windows.of_widget(widget)) {
        WindowEvent ev{WindowEventKind::destroyed};
        if (hooks->window_event) hooks->window_event(*w, ev);
        w->page->value.store(PageCounter::kGone);
        hooks->windows.erase(std::string(w->label));
    }
    // The application ends when its last window is gone.
    if (hooks->windows.empty() && hooks->last_window_gone) hooks->last_window_gone();
}

}  // namespace

void connect_window_signals(GtkWidget* window, WebKitWebView* view, WindowHooks* hooks) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hooks);
    g_signal_connect(view, "create", G_CALLBACK(on_create), hooks);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), hooks);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), hooks);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), hooks);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), hooks);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), hooks);
    g_signal_connect(view, "print", G_CALLBACK(on_print), hooks);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), hooks);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), hooks);
}

}  // namespace host
