/*
 * Adjusts a web view's scrolling, context menu and inspector, and decides whether a navigation may
 * go ahead. The inspector part works through three signal handlers that share one flag: it is set
 * while the next docking should be undone, and cleared once the inspector has opened.
 */
#include "shell/webview_adjust.hpp"

#include <webkit2/webkit2.h>

#include <memory>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"

namespace shell {

void disable_smooth_scrolling(host::Window& window) {
    if (WebKitSettings* s = webkit_web_view_get_settings(window.view)) webkit_settings_set_enable_smooth_scrolling(s, FALSE);
}

namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removing an entry changes the menu's own list, so the loop walks a copy; only the list is
    // copied, not the items.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        auto action = webkit_context_menu_item_get_stock_action(item);
        if (action == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK || action == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD)
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // FALSE lets WebKit show the menu, now without the back and forward entries.
    return FALSE;
}

using Pending = std::shared_ptr<bool>;
// Each of the three connections holds its own heap-allocated shared_ptr, so the flag lives until
// the last of them is released.
void release_pending(gpointer p, GClosure*) { delete static_cast<Pending*>(p); }

// Undoes only the first docking after the inspector opens. The flag starts true: the first attach
// clears it and schedules a detach; if the user docks it again, the flag is false and it stays
// docked. Closing sets the flag for the next opening.
gboolean on_attach(WebKitWebInspector* inspector, gpointer p) {
    bool& pending = **static_cast<Pending*>(p);
    bool was = pending;
    pending = false;
    if (was) {
        // FALSE below lets the docking proceed, so the detach has to wait for the idle loop. The
        // extra reference keeps the inspector alive until then, and removing the source releases
        // it.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                        [](gpointer i) -> gboolean {
                            webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(i));
                            return G_SOURCE_REMOVE;
                        },
                        g_object_ref(inspector), g_object_unref);
    }
    return FALSE;
}

// An inspector that opens in its own window needs no detaching, so a later docking is the user's
// choice and is left alone.
gboolean on_open_window(WebKitWebInspector*, gpointer p) {
    **static_cast<Pending*>(p) = false;
    return FALSE;
}

void on_closed(WebKitWebInspector*, gpointer p) { **static_cast<Pending*>(p) = true; }

}  // namespace

void trim_context_menu(host::Window& window) {
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

void keep_inspector_detached(host::Window& window) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
    if (!inspector) return;
    auto pending = std::make_shared<bool>(true);
    g_signal_connect_data(inspector, "attach", G_CALLBACK(on_attach), new Pending(pending), release_pending,
                          G_CONNECT_DEFAULT);
    g_signal_connect_data(inspector, "open-window", G_CALLBACK(on_open_window), new Pending(pending), release_pending,
                          G_CONNECT_DEFAULT);
    g_signal_connect_data(inspector, "closed", G_CALLBACK(on_closed), new Pending(pending), release_pending,
                          G_CONNECT_DEFAULT);
}

bool docked_inspector_requested(const char* value) {
    // A null or non-UTF-8 value is treated as "0", giving false; " TRUE " is trimmed and lowered
    // to "true" and is accepted.
    std::string v = value && common::is_valid_utf8(value) ? std::string(common::trim(value)) : "0";
    common::ascii_lower_in_place(v);
    return v == "1" || v == "true";
}

void toggle_devtools(host::Window& window) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
    if (!inspector) return;
    // The inspector has a web view of its own exactly while it is open.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
}

bool block_file_navigation(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return true;
    if (common::ascii_lower(std::string_view(url).substr(0, colon)) != "file") return true;
    common::log::warn(common::log_target::kApp, "navigation to {} blocked", url);
    return false;
}

}  // namespace shell
