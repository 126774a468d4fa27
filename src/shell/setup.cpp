#include "shell/setup.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"
#include "shell/roots.hpp"
#include "shell/webview_adjust.hpp"
#include "shell/window_chrome.hpp"

#include "shell/accent.hpp"
#include "shell/setup_files.hpp"

namespace shell {
namespace {

bridge::CallContext g_context;

bool smoke_test_requested() {
    const char* v = std::getenv("VYR_SMOKE_TEST");
    return v && common::is_valid_utf8(v);
}

// Runs the script once the view's current page has loaded (at once when it is not loading).
void evaluate_after_load(host::Window& w, std::string script) {
    if (!webkit_web_view_is_loading(w.view)) {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    struct Pending {
        std::string script;
        gulong id = 0;
    };
    auto* p = new Pending{std::move(script)};
    p->id = g_signal_connect_data(
        w.view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            if (ev != WEBKIT_LOAD_FINISHED) return;
            std::string s = pending->script;
            g_signal_handler_disconnect(view, pending->id);  // frees `pending`
            webkit_web_view_evaluate_javascript(view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }),
        p, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace

const bridge::CallContext& call_context() { return g_context; }

std::expected<void, std::string> setup_app(host::App& app, const std::shared_ptr<host::UiDirOverride>& ui_dir) {
    // 1: roots and the instance slot.
    auto roots = std::make_shared<Roots>(Roots::resolve());
    // 2-8: the html folder on disk, folders, skin, first-run project assets, storage scaffold.
    prepare_setup_files(*roots, app.assets(), *ui_dir);

    // 9: the saved title-bar mode.
    apply_saved_title_bar(app, *roots);

    // 10: web-view adjustments of "main".
    if (host::Window* w = app.window(kMainLabel)) disable_smooth_scrolling(*w);
    if (host::Window* w = app.window(kMainLabel)) trim_context_menu(*w);
    if (!docked_inspector_requested(std::getenv("DOCKED_INSPECTOR")))
        if (host::Window* w = app.window(kMainLabel)) keep_inspector_detached(*w);

    // 11: the accent-colour watcher.
    start_accent_watcher([&app](const std::string& colour) -> std::expected<void, std::string> {
        app.emit_to(kMainLabel, "vyr://accent", colour);
        return {};
    });
    g_context.accent_colour = [] { return system_accent_color(); };

    // 12: publish the roots to the commands and the blocking calls.
    app.manage<Roots>(roots);
    g_context.roots = app.try_state<Roots>().get();
    g_context.assets = &app.assets();

    // 13: self-test mode.
    if (smoke_test_requested()) {
        if (host::Window* w = app.window(kMainLabel)) evaluate_after_load(*w, "location.href = './__bridge_smoke.html'");
    }
    return {};
}

}  // namespace shell
