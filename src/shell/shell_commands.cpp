/*
 * Answers the page's shell commands: each handler takes one call, passes the work to a window,
 * application or instance function, and resolves or rejects the call with the outcome. Handlers
 * that need the main window fetch it through main_window and reject when it is gone. The self-test
 * report is the one that goes further, since it prints, answers and then ends the program.
 */
#include "shell/shell_commands.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "shell/close_prompt.hpp"
#include "shell/command_args.hpp"
#include "shell/new_instance.hpp"
#include "shell/open_file.hpp"
#include "shell/smoke_report.hpp"
#include "shell/webview_adjust.hpp"
#include "shell/window_chrome.hpp"

namespace shell {
namespace {

using json = nlohmann::json;

// The value inside a successful result, if there is one, is dropped; the page receives null, or
// the error text as a rejection.
template <class T>
void answer_void(const CallPtr& c, const std::expected<T, std::string>& r) {
    if (r) c->resolve(json(nullptr));
    else c->reject(r.error());
}

}  // namespace

void cmd_exit_app(const CallPtr& c) {
    exit_app(c->app);
    c->resolve(json(nullptr));
}

void cmd_set_close_prompt(const CallPtr& c) {
    std::optional<ClosePrompt> p;
    if (c->args.contains("prompt")) {
        const auto& v = c->args["prompt"];
        p = ClosePrompt{v["message"].get<std::string>(), v["yes"].get<std::string>(), v["cancel"].get<std::string>()};
    }
    // Without a "prompt" argument `p` is still empty here, so the setter receives no prompt at
    // all.
    set_close_prompt(std::move(p));
    c->resolve(json(nullptr));
}

void cmd_set_window_title(const CallPtr& c) {
    auto w = main_window(c->app);
    if (!w) return c->reject(w.error());
    gtk_window_set_title((*w)->gtk, host::toolkit_text(c->text("title")).c_str());
    c->resolve(json(nullptr));
}

void cmd_window_action(const CallPtr& c) {
    auto r = window_action(c->app, c->text("action"));
    if (!r) return c->reject(r.error());
    c->resolve(json(*r));
}

void cmd_window_set_integrated_title_bar(const CallPtr& c) {
    auto w = main_window(c->app);
    if (!w) return c->reject(w.error());
    answer_void(c, apply_title_bar(**w, c->args["integrated"].get<bool>()));
}

void cmd_open_devtools(const CallPtr& c) {
    // The label comes from the call itself, so the inspector belongs to the view that asked, not
    // necessarily to the main window.
    host::Window* w = c->app.window(c->inv.webview_label);
    if (!w) return c->reject("current webview is not a WebviewWindow");
    toggle_devtools(*w);
    c->resolve(json(nullptr));
}

void cmd_smoke_report(const CallPtr& c) {
    SmokeReport r = format_smoke_report(c->args["results"]);
    // With an item size of 1, fwrite returns the number of bytes, so a short write is noticed by
    // comparing it with the length.
    bool written = std::fwrite(r.text.data(), 1, r.text.size(), stdout) == r.text.size();
    // The flush stands first in the condition so that it runs even after a short write; buffered
    // output may fail only at this point.
    written = std::fflush(stdout) == 0 && written;
    int code = r.exit_code();
    if (!written) {
        // A report that could not be written is not a complete report.
        common::log::error(common::log_target::kMisc, "self-test report could not be written to standard output");
        // This replaces the report's own 0 or 1, so a lost report can be told apart from failed
        // tests.
        code = 2;
    }
    // The answer is given before both ways of ending the program below.
    c->resolve(json(nullptr));
    // The headless runner asks for a picture of the main window before the program ends.
    const char* shot = std::getenv("QM_SCREENSHOT");
    // An empty variable counts as unset. With a picture requested, the exit moves into the
    // callback, hence the return; exiting here would end the program before the picture is done. A
    // failed picture is logged but leaves the exit code as it is.
    if (shot && *shot && c->app.window(kMainLabel)) {
        host::App* app = &c->app;
        c->app.snapshot_png(kMainLabel, shot, [app, code](bool ok) {
            if (!ok) common::log::warn(common::log_target::kMisc, "screenshot could not be written");
            app->exit(code);
        });
        return;
    }
    c->app.exit(code);
}

void cmd_take_startup_file(const CallPtr& c) {
    auto state = c->app.try_state<OpenFileState>();
    auto path = state ? state->take() : std::nullopt;
    // No state and no waiting path look the same to the page: both give null.
    c->resolve(path ? json(*path) : json(nullptr));
}

void cmd_open_new_instance(const CallPtr& c) { answer_void(c, open_new_instance()); }

}  // namespace shell
