// A window of the application: how it is built, what it holds, and the events and hooks around it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/core/types.hpp"
#include "host/core/user_gesture.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

// A private, non-persistent store of web data (cookies, local storage, service workers, caches) for a group
// of windows: the windows made with it share it, nothing of it reaches any other window, and it is dropped
// with the last of them. None of the application's schemes is served to its pages. Made by
// App::private_data_store on the main thread; the last holder may let it go on any thread.
class WebDataStore {
public:
    explicit WebDataStore(WebKitWebContext* context) : context_(context) {}   // takes over the reference
    ~WebDataStore();   // gives the reference back on the main thread
    WebDataStore(const WebDataStore&) = delete;
    WebDataStore& operator=(const WebDataStore&) = delete;
    WebKitWebContext* context() const { return context_; }

private:
    WebKitWebContext* context_;
};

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
    // The application's script interface (it still runs only in frames of our own origin whose ancestors are
    // all of our origin) and with it script access to the clipboard while the window holds only our pages
    // (clipboard_guard.hpp). Windows that show outside pages go without it: they never show our own
    // schemes, in the window or a frame (but for a page of ours that the program itself loads into the window,
    // such as the frame page of an application window), and are never served commands, blocking calls or
    // local files.
    bool app_interface = true;
    // Every navigation of the window (main frame and sub-frames) but those to our own schemes in a window
    // without the app interface, which are refused first; false refuses it. Unset: all allowed.
    // `user_gesture`: the user started it (a click, a key), not a script on its own; only the first action
    // after an input has it, so one click makes one address go elsewhere however often the page asks.
    std::function<bool(const std::string& url, bool user_gesture)> on_navigation;
    // A page asks for a new window (window.open, a link with a target). No new window is ever made for it;
    // unset, the request is just refused.
    std::function<void(const std::string& url, bool user_gesture)> on_new_window;
    // Where the window's pages keep their web data; unset: the application's own context (with our schemes).
    std::shared_ptr<WebDataStore> data_store;
};

// The part of a monitor left free by panels, in logical units, and the monitor's scale factor.
struct WorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 1;
};

// The inner size a window opens at: the configured size, shrunk to fit the work area (less room for the
// window manager's frame when it draws one), but never below the minimum width.
std::pair<int, int> fit_to_work_area(int width, int height, int min_width, bool framed, const WorkArea& area);
// Whether a window manager runs that puts frames around decorated windows (main thread only).
bool window_manager_running();

struct Window {
    std::string label;
    GtkWindow* gtk = nullptr;
    WebKitWebView* view = nullptr;
    bool app_interface = false;   // as created; decides what our schemes serve to the window's view
    // A page of another origin may be in the window (see clipboard_guard.hpp).
    bool outside_content = false;
    std::function<bool(const std::string&, bool)> on_navigation;
    std::function<void(const std::string&, bool)> on_new_window;
    std::shared_ptr<PageCounter> page = std::make_shared<PageCounter>();
    // The user's last click or key press on the view, spent by the first action that needs the user.
    UserGesture gesture;
    // Without the app interface: the one page of ours the window may show, the one the program itself loaded
    // into it (the frame page of an application window); empty when there is none.
    std::string program_page;
    // The program's load of program_page has not passed the navigation policy yet: only that load of it
    // passes, never a page's own navigation to the same address.
    bool program_load_pending = false;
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
