#include "shell/setup.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"
#include "shell/webview_adjust.hpp"
#include "shell/window_chrome.hpp"

#include "shell/accent.hpp"
#include "shell/setup_files.hpp"
#include "shell/start_page.hpp"

namespace shell {
namespace {

bridge::CallContext g_context;

// Sends the view to a relative address. While the first page is still loading, the address is resolved
// against it and loaded at once, so the start page is not loaded only to be left again.
void navigate_relative(host::Window& w, const char* relative, const std::string& script) {
    const char* current = webkit_web_view_get_uri(w.view);
    if (webkit_web_view_is_loading(w.view) && current) {
        if (char* target = g_uri_resolve_relative(current, relative, G_URI_FLAGS_NONE, nullptr)) {
            webkit_web_view_load_uri(w.view, target);
            g_free(target);
            return;
        }
    }
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

const bridge::CallContext& call_context() { return g_context; }

bool smoke_test_requested() {
    const char* v = std::getenv("VYR_SMOKE_TEST");
    return v && common::is_valid_utf8(v);
}

std::expected<void, std::string> setup_app(host::App& app, const std::shared_ptr<host::UiDirOverride>& ui_dir) {
    // 1: roots and the instance slot.
    // Without a usable data root most of what follows fails line by line; say once, first, why.
    const std::string data_root = roots::Roots::chosen_data_root();
    std::optional<std::string> problem = roots::data_root_problem(data_root);
    if (problem)
        common::log::error(common::log_target::kApp,
                           "the data root {} cannot be used: {} (set VYR_DATA_ROOT to a folder this user can write)",
                           common::lossy_utf8(data_root), *problem);
    auto roots = std::make_shared<roots::Roots>(roots::Roots::with_data_root(data_root, !problem));
    if (!roots->html_on_disk)
        if (host::Window* w = app.window(kMainLabel))
            pass_facts_after_each_load(*w, start_page_facts_script(*roots, problem));
    // 2-8: the html folder on disk, folders, skin, first-run project assets, storage scaffold.
    prepare_setup_files(*roots, app.assets(), *ui_dir, !problem);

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
    app.manage<roots::Roots>(roots);
    g_context.roots = app.try_state<roots::Roots>().get();
    g_context.assets = &app.assets();

    // 13: self-test mode.
    if (smoke_test_requested()) {
        if (host::Window* w = app.window(kMainLabel))
            navigate_relative(*w, "./__bridge_smoke.html", "location.href = './__bridge_smoke.html'");
    }
    return {};
}

}  // namespace shell
