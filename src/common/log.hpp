// Process-wide leveled logger writing to standard error.
//
// Every line carries a target (a fixed text such as "quorvel_manager_lib::paths"); the filter picks a
// level per target by prefix. Lines look like:
//   [2026-12-17T19:56:50Z INFO  quorvel_manager_lib::paths] message
// Filter variable: QM_LOG (default "info,quorvel_manager_lib=debug").
// Style variable:  QM_LOG_STYLE ("always", "never", anything else: colour when stderr is a terminal).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log_targets.hpp"

namespace common::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline constexpr std::string_view kFilterVar = "QM_LOG";
inline constexpr std::string_view kStyleVar = "QM_LOG_STYLE";
inline constexpr std::string_view kDefaultFilter = "info,quorvel_manager_lib=debug";
// The first components of every target the program writes; a bare word in the filter that is not a level
// must lie on one of these paths to count as a target.
inline constexpr std::string_view kTargetRoots[] = {log_target::kApp, "kelvo_client", log_target::kPage};

// A parsed filter: a default level and per-target-prefix levels; the longest matching prefix wins.
class Filter {
public:
    static Filter parse(std::string_view filter_text);
    Level level_for(std::string_view target) const;
    Level max_level() const;
    // The directives that could not be read (each with why), in the order given; they are left out.
    const std::vector<std::string>& unreadable() const { return unreadable_; }
    // Whether any directive was read.
    bool any_read() const { return any_read_; }

private:
    Level default_ = Level::error;
    std::vector<std::string> unreadable_;
    bool any_read_ = false;
    std::vector<std::pair<std::string, Level>> directives_;  // sorted by prefix length, longest first
};

std::string_view level_name(Level level);

// One formatted line, including the trailing line feed.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour);

// The filter the process uses for a filter text (nullptr: unset). Directives that cannot be read are
// described in `complaint` (empty when all were read) and dropped; when none is left, the default applies.
Filter effective_filter(const char* filter_text, std::string& complaint);

// Installs the logger once from the environment; later calls do nothing. A filter with unreadable
// directives is reported once on standard error.
void init();
// Installs (or replaces) the logger with an explicit filter; for tests and tools.
void init_with(std::string_view filter, bool colour);
// Redirects output to a callback instead of stderr (tests); pass nullptr to restore stderr.
using Sink = void (*)(std::string_view line, void* user);
void set_sink(Sink sink, void* user);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { emit(Level::error, t, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { emit(Level::warn, t, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { emit(Level::info, t, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { emit(Level::debug, t, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { emit(Level::trace, t, f, std::forward<Args>(a)...); }

}  // namespace common::log
