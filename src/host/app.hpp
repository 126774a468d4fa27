// The web-view application: windows by label, custom schemes, named commands, events, channels,
// managed state, plug-in hooks, the task runtime and exit. GTK and WebKit are touched on the main thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/file_source.hpp"
#include "host/runtime.hpp"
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

// The inner size a window opens at: the configured size, shrunk to fit the work area (less room for the
// window manager's frame when it draws one), but never below the minimum width.
std::pair<int, int> fit_to_work_area(int width, int height, int min_width, bool framed, const WorkArea& area);
// Whether a window manager runs that puts frames around decorated windows (main thread only).
bool window_manager_running();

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

struct Plugin {
    std::string name;
    std::function<bool(const std::string& url)> on_navigation;   // false refuses the navigation
    std::function<void(Window&)> on_webview_ready;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::shared_ptr<const FileSource> assets;
    std::vector<uint8_t> default_icon_rgba;   // 32 x 32 RGBA, rows from the top; empty: none
    int icon_size = 32;
};

// A progress channel created by a page (serialised there as "__CHANNEL__:<id>").
class Channel {
public:
    Channel() = default;
    Channel(std::string webview_label, uint64_t id) : label_(std::move(webview_label)), id_(id) {}
    // Bound to the page numbered `page_seen`: messages stop once the view shows another page or is gone.
    Channel(std::string webview_label, uint64_t id, std::shared_ptr<const PageCounter> page, uint64_t page_seen);
    // Delivers one message to the page, in order; callable from any thread.
    void send(const nlohmann::json& message) const;
    // Delivers an already serialised JSON text as the parsed value (key order kept); callable from any
    // thread. False once the view is gone or shows another page (the message is then dropped).
    bool send_text(std::string json_text) const;
    uint64_t id() const { return id_; }
    const std::string& webview_label() const { return label_; }

private:
    bool page_current() const;
    std::string label_;
    uint64_t id_ = 0;
    std::shared_ptr<const PageCounter> page_;
    uint64_t page_seen_ = 0;
};

// Parses "__CHANNEL__:<id>".
std::optional<uint64_t> parse_channel_ref(const nlohmann::json& value);

class App {
public:
    using CommandFn = std::function<bool(Invocation&&)>;               // false: unknown command
    using SchemeFn = std::function<SchemeResponse(const SchemeRequest&)>;
    using WindowEventFn = std::function<void(Window&, WindowEvent&)>;
    using SetupFn = std::function<std::expected<void, std::string>(App&)>;

    explicit App(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    static App* instance();

    // Building (before run).
    void add_plugin(Plugin plugin);
    void on_window_event(WindowEventFn fn) { window_event_ = std::move(fn); }
    void on_setup(SetupFn fn) { setup_ = std::move(fn); }
    void register_sync_scheme(std::string scheme, SchemeFn fn);
    void on_command(CommandFn fn) { command_ = std::move(fn); }

    // Initialises the toolkit, creates the configured windows on the loop's first turn, runs setup, and
    // runs the loop until exit; returns the exit code, or why the application could not be built.
    // A restart request re-executes the program.
    std::expected<int, std::string> run();

    // Managed state: one value per type, set once.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Main thread only.
    Window* window(std::string_view label);
    Window* create_window(const WindowConfig& config);   // nullptr when the label is taken
    // Window operations by label; a missing window fails with "window not found: {label}".
    std::expected<void, std::string> load_url(std::string_view label, const std::string& url);
    std::expected<std::string, std::string> view_url(std::string_view label);
    std::expected<void, std::string> unminimize(std::string_view label);
    std::expected<void, std::string> present(std::string_view label);   // raise and give the input focus
    std::expected<void, std::string> set_inner_size(std::string_view label, int width, int height);
    std::expected<void, std::string> set_zoom(std::string_view label, double zoom);
    std::expected<double, std::string> zoom(std::string_view label);
    std::expected<std::pair<int, int>, std::string> inner_size(std::string_view label);
    std::expected<std::string, std::string> title(std::string_view label);
    // The work area of the monitor that shows the window (nothing when it is on none), and of the primary
    // monitor (nothing when the display has none).
    std::optional<WorkArea> monitor_work_area(std::string_view label);
    std::optional<WorkArea> primary_work_area();
    std::vector<std::string> window_labels() const;
    void evaluate(std::string_view label, const std::string& script);
    // Writes a PNG of the web view's visible part; `done` gets whether it was written.
    void snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done);

    // Any thread.
    void emit(std::string_view event, const nlohmann::json& payload);
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
    void exit(int code);
    void restart();
    // Ends the loop, then starts `program` (an absolute path) with this process's arguments.
    void restart_as(std::string program);
    Runtime& runtime() { return *runtime_; }
    const FileSource& assets() const { return *config_.assets; }
    const AppConfig& config() const { return config_; }

    // For the scheme handlers.
    struct Impl;

private:
    friend struct Impl;
    AppConfig config_;
    std::unique_ptr<Runtime> runtime_;
    std::vector<Plugin> plugins_;
    WindowEventFn window_event_;
    SetupFn setup_;
    CommandFn command_;
    std::map<std::string, SchemeFn> schemes_;
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_{false};
    std::mutex restart_mutex_;
    std::string restart_program_;
};

}  // namespace host
