// The desktop's accent colour: "#rrggbb" (lower-case hex) or "" when none is known. KDE's kdeglobals is
// asked first, then GNOME's accent-color setting through gsettings.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The value of `key` in `[section]` of an INI text (KDE style; no comments, first match wins).
std::optional<std::string> find_ini_value(std::string_view text, std::string_view section, std::string_view key);
// The colour kdeglobals gives (General/AccentColor, else Colors:Selection/BackgroundNormal, "r,g,b[,a]").
std::optional<std::string> kde_accent_color(std::string_view kdeglobals);
// The colour of gsettings' printed accent-color name ('purple' -> "#9141ac"); "" for other names.
std::string gnome_accent_color(std::string_view gsettings_output);

// Looks the colour up afresh (reads one file, may run gsettings); never fails.
std::string system_accent_color();

// Sends a changed colour; an error text is logged as "system accent: {}".
using AccentSink = std::function<std::expected<void, std::string>(const std::string& colour)>;

// Polls `read` every `period` and calls `sink` whenever the text differs from the last one seen (the first
// reading is not sent). Returns when `stop` is set (never, when it is null).
void accent_watch_loop(const std::function<std::string()>& read, std::chrono::milliseconds period,
                       const AccentSink& sink, const std::atomic<bool>* stop);
// The process's watcher: a detached thread polling system_accent_color every 2 s until the process ends.
void start_accent_watcher(AccentSink sink);

}  // namespace shell
