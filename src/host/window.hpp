// A window of the application: how it is built, what it holds, and the events and hooks around it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/types.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace host {

struct WindowConfig {
    std::string label;
    std::string url;                 // absolute, or a page path of the app scheme ("index.html")
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;               // 0: none
    std::array<uint8_t, 4> background{255, 255, 255, 255};
    bool decorations = true;
    // Scripts of this window alone, run at document start in the main frame only.
    std::vector<std::string> init_scripts;
    // The application's script interface (it still runs only in pages of our own origin). Windows that
    // show outside pages go without it.
    bool app_interface = true;
    // Every navigation of the window (main frame and sub-frames); false refuses it. Unset: all allowed.
    std::function<bool(const std::string& url)> on_navigation;
    // A page asks for a new window (window.open, a link with a target). No new window is ever made for it;
    // unset, the request is just refused.
    std::function<void(const std::string& url)> on_new_window;
};

// The part of a monitor left free by panels, in logical units, and the monitor's scale factor.
struct WorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 1;
};

struct Window {
    std::string label;
    GtkWindow* gtk = nullptr;
    WebKitWebView* view = nullptr;
    std::function<bool(const std::string&)> on_navigation;
    std::function<void(const std::string&)> on_new_window;
    std::shared_ptr<PageCounter> page = std::make_shared<PageCounter>();
};

enum class WindowEventKind { close_requested, destroyed };

struct WindowEvent {
    WindowEventKind kind;
    bool prevented = false;
    void prevent_close() { prevented = true; }
};

using WindowEventFn = std::function<void(Window&, WindowEvent&)>;

struct Plugin {
    std::string name;
    std::function<bool(const std::string& url)> on_navigation;   // false refuses the navigation
    std::function<void(Window&)> on_webview_ready;
};

}  // namespace host
