// The system opener: hands a URL or a path to the desktop's default handler through the launcher programs
// xdg-open, gio open, gnome-open, kde-open6, kde-open5 and kde-open, tried in that order.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace desktop {

struct LauncherCall {
    std::string name;
    std::vector<std::string> args;   // the target last
};

// The launchers in order, each with its arguments for `target` (the KDE ones with "--" before it).
std::vector<LauncherCall> launcher_calls(const std::string& target);

// Detached form: returns once a launcher has started and not failed within the launcher wait.
std::expected<void, std::string> open_detached(const std::string& target);
// Waiting form: returns when a launcher has exited with success. Blocks; run it on the blocking pool.
std::expected<void, std::string> open_waiting(const std::string& target);

}  // namespace desktop
