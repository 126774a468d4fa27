// The signals of a window and its web view: navigation policy, new-window requests, loads, close requests
// and destruction. Main thread only.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "host/window.hpp"

typedef struct _GtkWidget GtkWidget;

namespace host {

class WindowTable;

// What the handlers act on. It must outlive every window connected to it.
struct WindowHooks {
    WindowTable& windows;
    const std::vector<Plugin>& plugins;
    const WindowEventFn& window_event;
    // After a destroyed window left the table and the table is empty.
    std::function<void()> last_window_gone;
    // The scheme (lower case) is one the application serves itself.
    std::function<bool(std::string_view scheme)> own_scheme;
};

void connect_window_signals(GtkWidget* window, WebKitWebView* view, WindowHooks* hooks);

}  // namespace host
