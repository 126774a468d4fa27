/*
 * Works out the desktop's accent colour and reports changes to a sink. Each lookup parses
 * kdeglobals from the configuration directory and, when that gives no colour, maps the name
 * printed by gsettings through a fixed table. The watch loop compares successive lookups, and the
 * process-wide watcher runs it on a detached thread without a stop flag, so its sink must stay
 * usable until the process ends.
 */
#include "shell/accent.hpp"

#include <glib.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"

namespace shell {
namespace {

constexpr std::string_view kTarget = common::log_target::kMisc;

struct Named {
    std::string_view name, colour;
};
constexpr std::array<Named, 9> kGnomeAccents{{
    {"blue", "#3584e4"}, {"teal", "#2190a4"}, {"green", "#3a944a"}, {"yellow", "#c88800"}, {"orange", "#ed5b00"},
    {"red", "#e62d42"}, {"pink", "#d56199"}, {"purple", "#9141ac"}, {"slate", "#6f8396"},
}};

// A decimal 0..255 with an optional leading "+".
std::optional<unsigned> channel(std::string_view s) {
    s = common::trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps `v` at 2559 or less before the check, so a long run of
        // digits cannot overflow. "256" fails at its third digit, while "007" passes as 7.
        if (v > 255) return std::nullopt;
    }
    return v;
}

std::optional<std::string> gsettings_output() {
    const gchar* argv[] = {"gsettings", "get", "org.gnome.desktop.interface", "accent-color", nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    // Blocks the calling thread until gsettings exits.
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                &out, &err, &status, nullptr);
    std::optional<std::string> result;
    // Output counts only if the program both started and exited with status zero.
    if (ran && g_spawn_check_wait_status(status, nullptr)) result = std::string(out ? out : "");
    g_free(out);
    g_free(err);
    return result;
}

}  // namespace

std::optional<std::string> find_ini_value(std::string_view text, std::string_view section, std::string_view key) {
    bool in_section = false;
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = common::next_line(rest);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = common::trim(line);
        if (line.starts_with('[')) {
            // The length test makes the match exact: "[General]" has 9 characters, 7 for the name
            // and 2 for the brackets, so "[General][Sub]" is a different section.
            in_section = line.size() == section.size() + 2 && line.back() == ']' && line.substr(1, section.size()) == section;
            continue;
        }
        if (!in_section) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the first "=" splits the line, so a value may contain more of them. A key with
        // nothing after it yields an empty string, not nullopt.
        if (common::trim(line.substr(0, eq)) == key) return std::string(common::trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> kde_accent_color(std::string_view kdeglobals) {
    auto value = find_ini_value(kdeglobals, "General", "AccentColor");
    // The fallback applies only when AccentColor is absent; one that is present but malformed
    // gives no colour.
    if (!value) value = find_ini_value(kdeglobals, "Colors:Selection", "BackgroundNormal");
    if (!value) return std::nullopt;
    unsigned rgb[3];
    size_t count = 0, pos = 0;
    std::string_view v = *value;
    while (true) {
        size_t comma = v.find(',', pos);
        auto piece = v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        auto c = channel(piece);
        // Every piece must be a valid channel, even the fourth and later ones that are not stored.
        // "61,174,233" becomes "#3daee9".
        if (!c) return std::nullopt;
        if (count < 3) rgb[count] = *c;
        ++count;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (count < 3) return std::nullopt;
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return std::string(buf, 7);
}

std::string gnome_accent_color(std::string_view out) {
    std::string text = common::lossy_utf8(out);
    // Trimming comes before the quotes are removed, because the printed line ends in a newline
    // after the closing quote.
    std::string_view name = common::trim(text);
    while (name.starts_with('\'')) name.remove_prefix(1);
    while (name.ends_with('\'')) name.remove_suffix(1);
    for (const auto& n : kGnomeAccents)
        if (n.name == name) return std::string(n.colour);
    return "";
}

std::string system_accent_color() {
    std::string config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) config = x;
    else if (const char* h = std::getenv("HOME")) config = roots::join_path(h, ".config");
    else return "";

    // A missing file, invalid UTF-8 or a text without a usable colour all fall through to
    // gsettings.
    if (auto text = common::read_file(roots::join_path(config, "kdeglobals")); text && common::is_valid_utf8(*text))
        if (auto c = kde_accent_color(*text)) return *c;

    auto out = gsettings_output();
    return out ? gnome_accent_color(*out) : "";
}

void accent_watch_loop(const std::function<std::string()>& read, std::chrono::milliseconds period,
                       const AccentSink& sink, const std::atomic<bool>* stop) {
    std::string last = read();
    while (!stop || !stop->load()) {
        std::this_thread::sleep_for(period);  // steady clock; resumes after interruptions
        // Checked again after the sleep so that a stop set meanwhile prevents another read;
        // stopping can still take up to one period.
        if (stop && stop->load()) break;
        std::string now = read();
        if (now == last) continue;
        if (auto sent = sink(now); !sent) common::log::warn(kTarget, "system accent: {}", sent.error());
        // Updated even when the sink failed, so a colour that could not be sent is not retried
        // until the reading changes again.
        last = std::move(now);
    }
}

void start_accent_watcher(AccentSink sink) {
    // The thread outlives this call, so it takes ownership of the sink.
    std::thread([sink = std::move(sink)] {
        accent_watch_loop(system_accent_color, std::chrono::seconds(2), sink, nullptr);
    }).detach();
}

}  // namespace shell
