#include "shell/dispatcher.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>

#include <fmt/format.h>

#include "bridge/background_save.hpp"
#include "common/log.hpp"
#include "shell/close_prompt.hpp"
#include "shell/command_args.hpp"
#include "shell/new_instance.hpp"
#include "shell/roots.hpp"
#include "shell/smoke_report.hpp"
#include "shell/open_file.hpp"
#include "shell/states.hpp"
#include "shell/webview_adjust.hpp"
#include "shell/window_chrome.hpp"


namespace shell {
namespace {

using json = nlohmann::json;
using Result = std::expected<json, std::string>;

struct Call {
    host::App& app;
    const CommandSpec& def;
    host::Invocation inv;
    json args;
};

std::string state_field(StateKind k) {
    switch (k) {
        case StateKind::vyr: return "state";
        case StateKind::web_proxy: return "proxy";
        case StateKind::updater: return "state";
        case StateKind::open_file: return "state";
        case StateKind::roots: return "roots";
    }
    return "state";
}

// States first, then arguments; the first failure is the rejection text.
std::expected<void, std::string> extract(Call& c) {
    for (auto k : c.def.states) {
        if (k == StateKind::roots && !c.app.try_state<Roots>())
            return std::unexpected(state_not_managed(c.def, state_field(k)));
    }
    auto args = extract_args(c.def, c.inv.payload, c.inv.raw_body.has_value() && !c.def.raw_body,
                             c.inv.repeated_members);
    if (!args) return std::unexpected(args.error());
    c.args = std::move(*args);
    return {};
}

Result not_available(const Call& c) { return std::unexpected(fmt::format("{}: not available yet", c.def.name)); }

Result smoke_report(Call& c) {
    SmokeReport r = format_smoke_report(c.args["results"]);
    bool written = std::fwrite(r.text.data(), 1, r.text.size(), stdout) == r.text.size();
    written = std::fflush(stdout) == 0 && written;
    int code = r.exit_code();
    if (!written) {
        // A report that could not be written is not a complete report.
        common::log::error("quorvel_manager_lib::misc", "self-test report could not be written to standard output");
        code = 2;
    }
    // The headless runner asks for a picture of the main window before the program ends.
    const char* shot = std::getenv("QM_SCREENSHOT");
    if (shot && *shot && c.app.window(kMainLabel)) {
        host::App* app = &c.app;
        c.app.snapshot_png(kMainLabel, shot, [app, code](bool ok) {
            if (!ok) common::log::warn("quorvel_manager_lib::misc", "screenshot could not be written");
            app->exit(code);
        });
        return json(nullptr);
    }
    c.app.exit(code);
    return json(nullptr);
}

Result run_main(Call& c) {
    const std::string_view n = c.def.name;
    host::App& app = c.app;
    if (n == "exit_app") {
        exit_app(app);
        return json(nullptr);
    }
    if (n == "set_close_prompt") {
        std::optional<ClosePrompt> p;
        if (c.args.contains("prompt")) {
            const auto& v = c.args["prompt"];
            p = ClosePrompt{v["message"].get<std::string>(), v["yes"].get<std::string>(), v["cancel"].get<std::string>()};
        }
        set_close_prompt(std::move(p));
        return json(nullptr);
    }
    if (n == "set_window_title") {
        auto w = main_window(app);
        if (!w) return std::unexpected(w.error());
        gtk_window_set_title((*w)->gtk, host::toolkit_text(c.args["title"].get_ref<const std::string&>()).c_str());
        return json(nullptr);
    }
    if (n == "window_action") {
        auto r = window_action(app, c.args["action"].get_ref<const std::string&>());
        if (!r) return std::unexpected(r.error());
        return json(*r);
    }
    if (n == "window_set_integrated_title_bar") {
        auto w = main_window(app);
        if (!w) return std::unexpected(w.error());
        auto r = apply_title_bar(**w, c.args["integrated"].get<bool>());
        if (!r) return std::unexpected(r.error());
        return json(nullptr);
    }
    if (n == "open_devtools") {
        host::Window* w = app.window(c.inv.webview_label);
        if (!w) return std::unexpected(std::string("current webview is not a WebviewWindow"));
        toggle_devtools(*w);
        return json(nullptr);
    }
    if (n == "smoke_report") return smoke_report(c);
    if (n == "take_startup_file") {
        auto state = app.try_state<OpenFileState>();
        auto path = state ? state->take() : std::nullopt;
        return path ? json(*path) : json(nullptr);
    }
    if (n == "open_new_instance") {
        auto r = open_new_instance();
        if (!r) return std::unexpected(r.error());
        return json(nullptr);
    }
    return not_available(c);
}

void answer(const host::Responder& r, Result result) {
    if (result) r.resolve(std::move(*result));
    else r.reject(json(std::move(result.error())));
}

// Task commands. The two project saves run their blocking part on the blocking pool.
void run_task(std::shared_ptr<Call> c) {
    const std::string_view n = c->def.name;
    if (n == "save_project_raw" || n == "save_project_async") {
        auto roots = c->app.try_state<Roots>();
        std::expected<bridge::SaveJob, std::string> job =
            n == "save_project_raw"
                ? bridge::save_job_from_raw(*roots, c->inv.raw_body, c->inv.headers)
                : std::expected<bridge::SaveJob, std::string>(bridge::save_job_from_args(
                      *roots, c->args["json"].get<std::string>(), c->args["projectPath"].get<std::string>()));
        if (!job) return answer(c->inv.responder, std::unexpected(job.error()));
        auto held = std::make_shared<bridge::SaveJob>(std::move(*job));
        c->app.runtime().spawn_blocking([held, responder = c->inv.responder] {
            // A job that does not end normally still answers; its hold is released by the job itself.
            try {
                responder.resolve(json(bridge::save_project_job(*held)));
            } catch (const std::exception& e) {
                responder.reject(json(std::string("saveProject worker: ") + e.what()));
            } catch (...) {
                responder.reject(json("saveProject worker: unknown failure"));
            }
        });
        return;
    }
    answer(c->inv.responder, not_available(*c));
}

}  // namespace

bool dispatch_command(host::App& app, host::Invocation&& inv) {
    const CommandSpec* def = find_command(inv.command);
    if (!def) return false;
    auto call = std::make_shared<Call>(Call{app, *def, std::move(inv), json()});
    if (def->mode == Mode::main) {
        auto ok = extract(*call);
        if (!ok) {
            call->inv.responder.reject(json(ok.error()));
            return true;
        }
        answer(call->inv.responder, run_main(*call));
        return true;
    }
    // Task commands report argument errors from the task, like every other outcome.
    app.runtime().spawn([call] {
        auto ok = extract(*call);
        if (!ok) return call->inv.responder.reject(json(ok.error()));
        run_task(call);
    });
    return true;
}

}  // namespace shell
