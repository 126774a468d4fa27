#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/ranges.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/text.hpp"

namespace common::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
    const std::string l = ascii_lower(s);
    if (l == "off") return Level::off;
    if (l == "error") return Level::error;
    if (l == "warn") return Level::warn;
    if (l == "info") return Level::info;
    if (l == "debug") return Level::debug;
    if (l == "trace") return Level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A bare word selects targets by prefix: it must begin one of the program's target paths or continue one
// ("kelvo", "quorvel_manager_lib::vyr"); anything else selects nothing and is most likely a mistyped level.
bool names_a_target(std::string_view word) {
    for (std::string_view root : kTargetRoots) {
        if (root.starts_with(word)) return true;
        if (word.starts_with(root) && (word.size() == root.size() || word.substr(root.size()).starts_with("::")))
            return true;
    }
    return false;
}

// spdlog carries our target in the logger-name slot of a message; this formatter writes our line form.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        Level lv = Level::info;
        switch (msg.level) {
            case spdlog::level::err: lv = Level::error; break;
            case spdlog::level::warn: lv = Level::warn; break;
            case spdlog::level::info: lv = Level::info; break;
            case spdlog::level::debug: lv = Level::debug; break;
            default: lv = Level::trace; break;
        }
        auto line = format_line(lv, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                std::string_view(msg.payload.data(), msg.payload.size()), msg.time, colour_);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    bool colour_;
};

struct State {
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
    Sink test_sink = nullptr;
    void* test_user = nullptr;
    bool colour = false;
};

// The level check reads only g_filter and g_max_level, without a lock: a thread that only asks whether to
// log (the link thread, for every frame) never waits for one that is writing to a blocked standard error.
// The stderr sink orders writers with its own lock; g_mutex guards only the state's fields.
std::mutex g_mutex;
State* g_state = nullptr;                      // guarded by g_mutex; lives for the whole process
std::atomic<const Filter*> g_filter{nullptr};  // published whole, never changed afterwards
std::vector<std::unique_ptr<const Filter>>* g_filters = nullptr;  // every filter published, kept (guarded by g_mutex)
std::atomic<int> g_max_level{0};               // fast path: nothing above this is ever written

// Makes `filter` the one the level check reads. A replaced filter stays alive, since a reader may still
// hold it; filters are replaced only by tests and tools, a few times per process.
void publish_filter(const Filter& filter) {
    if (!g_filters) g_filters = new std::vector<std::unique_ptr<const Filter>>();
    g_filters->push_back(std::make_unique<const Filter>(filter));
    g_max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
    g_filter.store(g_filters->back().get(), std::memory_order_release);
}

State& state_locked(bool colour) {
    if (!g_state) {
        g_state = new State();
        g_state->colour = colour;
        g_state->sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        g_state->sink->set_formatter(std::make_unique<LineFormatter>(colour));
    }
    return *g_state;
}

void install(const Filter& filter, bool colour) {
    std::lock_guard lock(g_mutex);
    State& st = state_locked(colour);
    st.colour = colour;
    st.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    st.sink->set_formatter(std::make_unique<LineFormatter>(colour));
    publish_filter(filter);
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        default: return spdlog::level::trace;
    }
}

// Control characters never reach the terminal or a log file raw (an ESC could drive the terminal, a CR hide
// what came before): each is written as \u{..}; U+0080 to U+009F (C2 80 to C2 9F) as well. A line feed is
// the one exception, made into an indented continuation line by the caller.
bool is_raw_safe(unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xc2; }

void append_escaped(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && is_raw_safe(static_cast<unsigned char>(text[j]))) ++j;
        out.append(text.substr(i, j - i));
        if (j == text.size()) return;
        auto c = static_cast<unsigned char>(text[j]);
        if (c == 0xc2) {
            auto next = j + 1 < text.size() ? static_cast<unsigned char>(text[j + 1]) : 0;
            if (next >= 0x80 && next <= 0x9f) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
                i = j + 2;
            } else {
                out.push_back(text[j]);
                i = j + 1;
            }
            continue;
        }
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        i = j + 1;
    }
}

}  // namespace

Filter Filter::parse(std::string_view filter_text) {
    Filter f;
    f.default_ = Level::error;
    size_t pos = 0;
    while (pos <= filter_text.size()) {
        size_t comma = filter_text.find(',', pos);
        if (comma == std::string_view::npos) comma = filter_text.size();
        auto item = trim(filter_text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto lv = parse_level(item)) f.default_ = *lv;
            else if (names_a_target(item)) f.directives_.emplace_back(std::string(item), Level::trace);  // everything
            else {
                f.unreadable_.push_back(fmt::format("\"{}\" (neither a level nor a log target)", item));
                continue;
            }
        } else {
            auto name = trim(item.substr(0, eq));
            auto value = trim(item.substr(eq + 1));
            auto lv = parse_level(value);
            if (!lv) {
                f.unreadable_.push_back(fmt::format("\"{}\" (\"{}\" is not a level)", item, value));
                continue;
            }
            if (name.empty()) f.default_ = *lv;
            else f.directives_.emplace_back(std::string(name), *lv);
        }
        f.any_read_ = true;
    }
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : directives_)
        if (target.starts_with(prefix)) return level;
    return default_;
}

Level Filter::max_level() const {
    Level m = default_;
    for (const auto& d : directives_) m = std::max(m, d.second);
    return m;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        default: return "OFF";
    }
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

    std::string out;
    out.reserve(message.size() + target.size() + 40);
    const char* dim = colour ? "\x1b[2m" : "";
    const char* reset = colour ? "\x1b[0m" : "";
    const char* lc = "";
    if (colour) {
        switch (level) {
            case Level::error: lc = "\x1b[31m"; break;
            case Level::warn: lc = "\x1b[33m"; break;
            case Level::info: lc = "\x1b[32m"; break;
            case Level::debug: lc = "\x1b[34m"; break;
            default: lc = "\x1b[36m"; break;
        }
    }
    auto name = level_name(level);
    fmt::format_to(std::back_inserter(out), "{}[{}{} {}{:<5}{} {}{}]{} ", dim, reset, stamp, lc, name, reset, target,
                   dim, reset);
    // Continuation lines of a multi-line message are indented by four spaces.
    size_t start = 0;
    while (true) {
        size_t nl = message.find('\n', start);
        if (nl == std::string_view::npos) {
            append_escaped(out, message.substr(start));
            break;
        }
        append_escaped(out, message.substr(start, nl - start));
        out.append("\n    ");
        start = nl + 1;
    }
    out.push_back('\n');
    return out;
}

Filter effective_filter(const char* filter_text, std::string& complaint) {
    complaint.clear();
    if (!filter_text) return Filter::parse(kDefaultFilter);
    Filter f = Filter::parse(filter_text);
    if (!f.unreadable().empty()) {
        complaint = fmt::format("{}: ignoring {}; levels are off, error, warn, info, debug, trace", kFilterVar,
                                fmt::join(f.unreadable(), ", "));
        if (!f.any_read()) complaint += fmt::format("; using the default filter \"{}\"", kDefaultFilter);
    }
    // A filter with no directive left (empty, blanks, bare commas, or only unreadable ones) is as if unset.
    return f.any_read() ? f : Filter::parse(kDefaultFilter);
}

void init() {
    {
        std::lock_guard lock(g_mutex);
        if (g_state) return;
    }
    const char* f = std::getenv(std::string(kFilterVar).c_str());
    const char* s = std::getenv(std::string(kStyleVar).c_str());
    std::string_view style = s ? s : "";
    bool colour = style == "always" ? true : style == "never" ? false : isatty(STDERR_FILENO) == 1;
    std::string complaint;
    Filter filter = effective_filter(f, complaint);
    install(filter, colour);
    if (!complaint.empty()) {
        std::string line = complaint + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
}

void init_with(std::string_view filter, bool colour) { install(Filter::parse(filter), colour); }

void set_sink(Sink sink, void* user) {
    std::lock_guard lock(g_mutex);
    State& st = state_locked(false);
    if (!g_filter.load(std::memory_order_acquire)) publish_filter(Filter::parse(kDefaultFilter));
    st.test_sink = sink;
    st.test_user = user;
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    const Filter* filter = g_filter.load(std::memory_order_acquire);
    return filter && filter->level_for(target) >= level;
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
    {
        std::lock_guard lock(g_mutex);
        if (!g_state) return;
        if (g_state->test_sink) {
            g_state->test_sink(format_line(level, target, message, std::chrono::system_clock::now(), false),
                               g_state->test_user);
            return;
        }
        sink = g_state->sink;
    }
    // Outside g_mutex: a standard error that does not drain holds up only the threads writing to it.
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spd(level), spdlog::string_view_t(message.data(), message.size()));
    sink->log(msg);
}

}  // namespace common::log
