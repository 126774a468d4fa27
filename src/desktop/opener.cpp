/*
 * Tries a fixed list of launcher programs until one accepts the target. try_launchers owns the
 * loop and the error text, while the two public forms supply the attempt and so decide what counts
 * as success: still running after a short wait, or exited with 0. When no launcher works, the
 * error names each one with its own reason.
 */
#include "desktop/opener.hpp"

#include <fmt/format.h>

#include <future>

#include "common/process.hpp"
#include "desktop/timing.hpp"

namespace desktop {
namespace {

std::string failed(const std::string& name, std::string_view why) { return fmt::format("Launcher {} failed with {}", name, why); }

std::string exit_text(int status) {
    // Statuses from 128 up are read as 128 plus a signal number, so 139 gives "signal: 11" and 3
    // gives "exit status: 3".
    return status >= 128 ? fmt::format("signal: {}", status - 128) : fmt::format("exit status: {}", status);
}

// Runs every launcher in turn through `attempt` (nothing: it worked; else its description).
template <class Attempt>
std::expected<void, std::string> try_launchers(const std::string& target, Attempt attempt) {
    // A target that looks like an option would be read as one by the launchers that take no "--".
    if (target.starts_with("-")) return std::unexpected(fmt::format("not opening {:?}: it begins with \"-\"", target));
    std::string all;
    for (const auto& call : launcher_calls(target)) {
        std::string why;
        if (auto path = common::find_program(call.name)) {
            auto r = attempt(*path, call.args);
            // The sense is reversed here: an empty result is success and ends the loop, while a
            // text is the reason to try the next launcher.
            if (!r) return {};
            why = *r;
        } else {
            why = "not found";
        }
        if (!all.empty()) all += "; ";
        // Builds one line such as "Launcher xdg-open failed with not found; Launcher gio failed
        // with exit status: 2".
        all += failed(call.name, why);
    }
    return std::unexpected(all);
}

}  // namespace

std::vector<LauncherCall> launcher_calls(const std::string& target) {
    return {{"xdg-open", {target}},           {"gio", {"open", target}},         {"gnome-open", {target}},
            {"kde-open6", {"--", target}},    {"kde-open5", {"--", target}},     {"kde-open", {"--", target}}};
}

std::expected<void, std::string> open_detached(const std::string& target) {
    return try_launchers(target, [](const std::string& path, const std::vector<std::string>& args) -> std::optional<std::string> {
        auto status = common::spawn_watched(path, args);
        if (!status) return status.error();
        // A launcher still running after the wait counts as success, since some stay alive as long
        // as the program they opened. get() is reached only once the status is there, so it does
        // not block.
        if (status->wait_for(timing().launcher_wait) == std::future_status::timeout) return std::nullopt;
        int code = status->get();
        if (code == 0) return std::nullopt;
        return exit_text(code);
    });
}

std::expected<void, std::string> open_waiting(const std::string& target) {
    return try_launchers(target, [](const std::string& path, const std::vector<std::string>& args) -> std::optional<std::string> {
        auto code = common::run_wait(path, args);
        if (!code) return code.error();
        // Only exit status 0 ends the search; any other status moves on to the next launcher,
        // which may then open the target.
        if (*code == 0) return std::nullopt;
        return exit_text(*code);
    });
}

}  // namespace desktop
