/*
 * Builds the GTK windows with their web views and runs the main loop from toolkit start-up to exit
 * or re-execution. run() prepares what windows depend on, in order: runtime, web context, scheme
 * server, injected script; the configured windows and setup follow on the loop's first turn. Pages
 * reach the program through the scheme server, which passes invocations to dispatch(). The program
 * reaches pages through the event queue, delivered in turns posted to the main loop, or by
 * evaluating a script directly. While the loop runs, exit() and the restart calls only record what
 * is wanted and quit it; run() acts on the record afterwards.
 */
#include "host/app.hpp"

#include <unistd.h>

#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "host/core/event_script.hpp"
#include "host/downloads.hpp"
#include "host/host_log.hpp"
#include "host/init_script.hpp"
#include "host/js_text.hpp"
#include "host/page_access.hpp"
#include "host/reexec.hpp"
#include "host/scheme_io.hpp"
#include "host/scheme_server.hpp"
#include "host/x_errors.hpp"

namespace host {
namespace {

App* g_app = nullptr;

}  // namespace

App::App(AppConfig config)
    : config_(std::move(config)), event_budget_(std::make_shared<common::ByteBudget>(kEventBudgetBytes)) {
    g_app = this;
    // A turn of delivery is asked for from any thread; it runs on the main loop while this application lives.
    pages_ = std::make_shared<PageQueue>(event_budget_, [alive = alive_] {
        // The closure holds the shared cell, not the object: a turn still waiting in the main loop
        // after destruction finds null there and does nothing.
        post_to_main([alive] {
            if (*alive) (*alive)->deliver_pages();
        });
    });
}

App::~App() {
    // The runtime's threads emit events into members declared after it: they stop before anything goes.
    if (runtime_) runtime_->stop();
    *alive_ = nullptr;
    if (app_script_) webkit_user_script_unref(app_script_);
    // Cleared only when it still names this object, so destroying an older instance does not hide
    // a newer one.
    if (g_app == this) g_app = nullptr;
}

App* App::instance() { return g_app; }

void App::add_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

// Registering a scheme again replaces its handler. run() moves the map into the scheme server, so
// registration has to come first.
void App::register_sync_scheme(std::string scheme, SchemeFn fn) { schemes_[std::move(scheme)] = std::move(fn); }

Window* App::window(std::string_view label) { return windows_.find(label); }

std::vector<std::string> App::window_labels() const { return windows_.labels(); }

// Needs the web context made by run(). A taken label is refused before any widget exists, so there
// is nothing to undo on that path.
Window* App::create_window(const WindowConfig& wc) {
    if (window(wc.label)) return nullptr;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), toolkit_text(wc.title).c_str());
    // A window larger than the screen's free area would open with its edges off screen.
    auto [width, height] = std::pair{wc.width, wc.height};
    // The condition covers both sizes: unless width and height are positive, no work area is
    // looked up and the configured values go to GTK unchanged.
    if (auto area = width > 0 && height > 0 ? primary_work_area() : std::nullopt)
        std::tie(width, height) =
            fit_to_work_area(width, height, wc.min_width, wc.decorations && window_manager_running(), *area);
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
    // Only the width is limited; a minimum height of 0 leaves the height free.
    if (wc.min_width > 0) {
        GdkGeometry geo{};
        geo.min_width = wc.min_width;
        geo.min_height = 0;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    // Each window has its own content manager, so one window's scripts never reach another's pages.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (wc.app_interface && app_script_) webkit_user_content_manager_add_script(content, app_script_);
    for (const auto& src : wc.init_scripts) {
        // With no allow list these scripts run on whatever address the window shows, but in its
        // top frame only. The content manager keeps its own reference, so ours is dropped right
        // after adding.
        WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, us);
        webkit_user_script_unref(us);
    }
    WebKitWebContext* context = wc.data_store ? wc.data_store->context() : context_;
    // The context and the content manager can only be set while the view is constructed, which is
    // why they are passed here and not set later.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Colour channels go from 0..255 to 0..1, so 51 becomes 0.2 and 255 becomes 1.0.
    GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0, wc.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    // Outside pages neither read what the user copied nor overwrite it.
    webkit_settings_set_javascript_can_access_clipboard(settings, wc.app_interface ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    // Connected before the first load, so the signals of that load are seen too. The handlers are
    // given the address of hooks_, so this object has to stay in place while the window exists.
    connect_window_signals(win, view, &hooks_);

    auto w = std::make_unique<Window>();
    w->label = wc.label;
    w->gtk = GTK_WINDOW(win);
    w->view = view;
    w->app_interface = wc.app_interface;
    w->on_navigation = wc.on_navigation;
    w->on_new_window = wc.on_new_window;
    Window* raw = w.get();
    windows_.add(std::move(w));
    // The hooks run once the window is in the table, so a plug-in can find it by label, and before
    // its first page is requested.
    for (auto& p : plugins_)
        if (p.on_webview_ready) p.on_webview_ready(*raw);

    // An address with a scheme is loaded as it is; anything else is a page of ours.
    std::string url = g_uri_peek_scheme(wc.url.c_str()) ? wc.url : std::string(kAppOrigin) + "/" + wc.url;
    load_in(*raw, url);
    gtk_widget_show_all(win);
    return raw;
}

// For a window without the app interface, the permission is noted before the load starts, so it is
// in place when the navigation is judged. Any other address clears an earlier permission.
void App::load_in(Window& w, const std::string& url) {
    if (!w.app_interface) {
        // A page of ours that the program itself loads into a window for outside pages is the one it may show.
        const char* scheme = g_uri_peek_scheme(url.c_str());
        const bool own = scheme && hooks_.own_scheme && hooks_.own_scheme(scheme);
        w.program_page = own ? url : std::string();
        w.program_load_pending = own;
    }
    webkit_web_view_load_uri(w.view, url.c_str());
}

void App::evaluate(std::string_view label, const std::string& script) { evaluate(label, script, nullptr); }

// The script is dropped without notice when the window is missing or shows a page that is not
// ours; `hold` is then released on return.
void App::evaluate(std::string_view label, const std::string& script, std::shared_ptr<void> hold) {
    Window* w = window(label);
    if (!w || !is_own_page_uri(webkit_web_view_get_uri(w->view))) return;
    if (!hold) {
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return;
    }
    // WebKit answers every evaluation, also with an error when the page or its process goes away.
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy made for the C callback, so the hold is released when this
            // returns, whether the script succeeded or failed.
            std::unique_ptr<std::shared_ptr<void>> held(static_cast<std::shared_ptr<void>*>(data));
            GError* error = nullptr;
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(v);
            if (error) g_error_free(error);
        },
        new std::shared_ptr<void>(std::move(hold)));
}

// `done` is called once: immediately with false for a missing window, otherwise from WebKit's
// callback after the file was tried.
void App::snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done) {
    Window* w = window(label);
    if (!w) {
        done(false);
        return;
    }
    struct Job {
        std::string path;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            // No error object is requested; a failed snapshot shows as a null surface, which makes
            // `ok` false without touching the file.
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            bool ok = surface && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
            if (surface) cairo_surface_destroy(surface);
            job->done(ok);
        },
        new Job{std::move(path), std::move(done)});
}

void App::emit(std::string_view event, nlohmann::json payload) { pages_->push_event({}, event, std::move(payload)); }

void App::emit_to(std::string_view label, std::string_view event, nlohmann::json payload) {
    pages_->push_event(std::string(label), event, std::move(payload));
}

void App::exit(int code) {
    // Stored before the loop is told to quit, because run() reads it as soon as the loop returns.
    exit_code_.store(code);
    if (loop_) {
        g_main_loop_quit(loop_);
        return;
    }
    // Without a loop there is no run() that could return the code, so the process ends here.
    common::log::error(kHostLog, "failed to exit: the event loop is not running");
    common::end_process(code);
}

void App::restart() {
    // The flag has to be set before exit(), since run() checks it once the loop has ended.
    restart_.store(true);
    exit(0);
}

void App::restart_as(std::string program) {
    {
        // The lock covers only the assignment and is released before restart(); run() copies the
        // path under the same mutex, as the request may come from another thread.
        std::lock_guard lock(restart_mutex_);
        restart_program_ = std::move(program);
    }
    restart();
}

void App::first_turn() {
    for (const auto& wc : config_.windows) create_window(wc);
    if (setup_) {
        // Setup runs after the configured windows were created, so it can look them up by label.
        // Its failure ends the process with code 101 instead of returning through run().
        auto r = setup_(*this);
        if (!r) {
            common::log::error(kHostLog, "Failed to setup app: {}", r.error());
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            common::end_process(101);
        }
    }
}

std::expected<int, std::string> App::run() {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    survive_x_errors();
    runtime_ = std::make_unique<Runtime>();
    // Big event scripts are built on the blocking pool, not on the main thread.
    pages_->set_builder([rt = runtime_.get()](std::function<void()> job) { rt->spawn_blocking(std::move(job)); });

    // The web context must exist before anything creates a JavaScript context.
    context_ = webkit_web_context_new();
    guard_downloads(context_, windows_, config_.downloads_folder);
    server_ = std::make_unique<SchemeServer>(windows_, *runtime_, withhold_files(config_.assets, config_.withheld_pages),
                                             std::move(schemes_),
                                             [this](Invocation&& inv) { dispatch(std::move(inv)); });
    server_->serve_on(context_);
    // Set before the loop starts, so load_in() can already recognise our schemes when the first
    // window is created.
    hooks_.own_scheme = [this](std::string_view scheme) { return server_->serves(scheme); };

    const std::string origin_pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    std::string script = init_script(server_->file_key(), server_->body_key());
    // The script carries two keys of the server, so it is built after the server. It is injected
    // into all frames, and the allow list is what keeps it out of frames showing another origin.
    app_script_ = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);

    if (!config_.default_icon_rgba.empty()) {
        // The pixbuf uses the buffer without copying it, so it gets its own copy and a function to
        // free it. With an icon size of 32, a row is 32 * 4 = 128 bytes and the buffer 4096.
        auto* copy = static_cast<guchar*>(g_memdup2(config_.default_icon_rgba.data(), config_.default_icon_rgba.size()));
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_size, config_.icon_size,
                                                   config_.icon_size * 4, [](guchar* p, gpointer) { g_free(p); }, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    loop_ = g_main_loop_new(nullptr, FALSE);
    // First-turn work runs inside the loop, not before it: a quit requested before
    // g_main_loop_run() would be lost, while an exit() called from setup now takes effect. The
    // source removes itself after one run.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            static_cast<App*>(self)->first_turn();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_main_loop_run(loop_);
    GMainLoop* loop = loop_;
    // Cleared before the loop is released, so a later exit() on this thread does not use a freed
    // loop.
    loop_ = nullptr;
    // Must be set before the windows are destroyed. Otherwise the hook in hooks_ could call
    // exit(0), which would find no loop, overwrite the exit code and end the process before a
    // restart.
    exiting_ = true;
    g_main_loop_unref(loop);

    // Take the windows down so WebKit's helper processes see their views go.
    for (auto* wd : windows_.widgets()) gtk_widget_destroy(wd);

    if (restart_.load()) {
        std::string program;
        {
            std::lock_guard lock(restart_mutex_);
            program = restart_program_;
        }
        reexec(program);
    }
    return exit_code_.load();
}

}  // namespace host
