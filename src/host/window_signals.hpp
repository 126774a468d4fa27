// The signals of a window and its web view: navigation policy, new-window requests, loads, close requests
// and destruction. Main thread only.
#pragma once

#include <functional>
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
};

void connect_window_signals(GtkWidget* window, WebKitWebView* view, WindowHooks* hooks);

}  // namespace host
