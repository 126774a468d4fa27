// The web-view application: windows by label, custom schemes, named commands, events, managed state,
// plug-in hooks, the task runtime, exit and restart. GTK and WebKit are touched on the main thread only.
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
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/byte_budget.hpp"
#include "host/core/file_source.hpp"
#include "host/core/page_queue.hpp"
#include "host/runtime.hpp"
#include "host/core/types.hpp"
#include "host/window.hpp"
#include "host/window_signals.hpp"
#include "host/window_table.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserScript WebKitUserScript;

namespace host {

class SchemeServer;

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::shared_ptr<const FileSource> assets;
    // Files of `assets` the page scheme does not serve ("/__x.html"); the rest of the program still reads them.
    std::set<std::string> withheld_pages;
    std::vector<uint8_t> default_icon_rgba;   // 32 x 32 RGBA, rows from the top; empty: none
    int icon_size = 32;
    // Where downloads of windows with the app interface go; empty: the desktop's downloads folder, else the
    // home folder, as the engine itself would choose.
    std::string downloads_folder;
};

class App {
public:
    using CommandFn = std::function<bool(Invocation&&)>;               // false: unknown command
    using SchemeFn = std::function<SchemeResponse(const SchemeRequest&)>;
    using WindowEventFn = host::WindowEventFn;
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
    // A new private store for windows that show outside pages (WindowConfig::data_store).
    std::shared_ptr<WebDataStore> private_data_store();
    // Closes the window at once (its page goes with it); false when there is none of that label.
    bool destroy_window(std::string_view label);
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
    // As above; `hold` is kept until the page has run the script (or the view is gone).
    void evaluate(std::string_view label, const std::string& script, std::shared_ptr<void> hold);
    // Writes a PNG of the web view's visible part; `done` gets whether it was written.
    void snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done);

    // Any thread. An event is charged to event_budget() from here until the pages have run it. The caller
    // pays for a move of the payload: its script is built later, off the caller's thread, and delivered in
    // order with every other event, many in one script.
    void emit(std::string_view event, nlohmann::json payload);
    void emit_to(std::string_view label, std::string_view event, nlohmann::json payload);
    void exit(int code);
    void restart();
    // Ends the loop, then starts `program` (an absolute path) with this process's arguments.
    void restart_as(std::string program);
    // Undelivered events; whoever reads events from a peer stops reading while it is spent.
    const std::shared_ptr<common::ByteBudget>& event_budget() const { return event_budget_; }
    Runtime& runtime() { return *runtime_; }
    const FileSource& assets() const { return *config_.assets; }
    const AppConfig& config() const { return config_; }

private:
    // Hands a command from a page to the link opener, the host's plug-in commands or the application.
    void dispatch(Invocation&& inv);
    // The configured windows and setup, on the loop's first turn.
    void first_turn();
    // Loads an address the program chose into the window.
    void load_in(Window& w, const std::string& url);
    // One turn of page delivery: the next batch of the page queue to the windows.
    void deliver_pages();

    AppConfig config_;
    std::unique_ptr<Runtime> runtime_;
    std::vector<Plugin> plugins_;
    WindowEventFn window_event_;
    SetupFn setup_;
    CommandFn command_;
    std::map<std::string, SchemeFn> schemes_;   // handed to the scheme server when the application runs
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    WindowTable windows_;
    WindowHooks hooks_{windows_, plugins_, window_event_, [this] {
                           if (!exiting_) exit(0);
                       },
                       {}};   // our schemes, known once the scheme server runs
    std::unique_ptr<SchemeServer> server_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserScript* app_script_ = nullptr;   // the app's script interface, our origin only
    GMainLoop* loop_ = nullptr;
    bool exiting_ = false;
    std::shared_ptr<common::ByteBudget> event_budget_;
    std::shared_ptr<App*> alive_ = std::make_shared<App*>(this);   // null once destroyed (main thread)
    std::shared_ptr<PageQueue> pages_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_{false};
    std::mutex restart_mutex_;
    std::string restart_program_;
};

}  // namespace host
