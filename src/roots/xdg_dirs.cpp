/*
 * Finds the per-user folders from environment variables, falling back to places below the home
 * folder. user_dir joins the pieces: it locates user-dirs.dirs through config_home, reads it and
 * hands the text with the home folder to parse_user_dir, which touches neither environment nor
 * disk. A missing home or file travels up as nullopt, and no result is checked for existence.
 */
#include "roots/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"

namespace roots::xdg {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Relative and empty values count as unset, as the XDG base directory specification asks.
std::optional<std::string> absolute_env(const char* name) {
    auto v = env(name);
    if (v && v->starts_with('/')) return v;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    // A user without an entry is reported as success with a null `out`. The folder's text lies in
    // `buf`, so it is copied before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return std::string(out->pw_dir);
    return std::nullopt;
}

std::optional<std::string> data_home() {
    if (auto v = absolute_env("XDG_DATA_HOME")) return v;
    if (auto h = home_dir()) return join_path(*h, ".local/share");
    return std::nullopt;
}

std::optional<std::string> config_home() {
    if (auto v = absolute_env("XDG_CONFIG_HOME")) return v;
    if (auto h = home_dir()) return join_path(*h, ".config");
    return std::nullopt;
}

std::optional<std::string> parse_user_dir(std::string_view text, std::string_view name, std::string_view home) {
    std::string wanted = "XDG_" + std::string(name) + "_DIR";
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = common::next_line(rest);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (common::trim(line.substr(0, eq)) != wanted) continue;
        std::string_view value = common::trim(line.substr(eq + 1));
        // The length test comes first because a lone quote is both first and last character, and
        // the size less 2 would wrap below.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        bool relative;
        if (value == "$HOME/") continue;  // a folder switched off
        // Only the literal prefix is expanded; other variables or a relative path make the line
        // count as absent, and the search goes on.
        if (value.starts_with("$HOME/")) {
            value.remove_prefix(6);
            relative = true;
        } else if (value.starts_with('/')) {
            relative = false;
        } else {
            continue;
        }
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped.push_back(value[i]);
        }
        return relative ? join_path(home, unescaped) : unescaped;
    }
    return std::nullopt;
}

std::optional<std::string> user_dir(std::string_view name) {
    auto home = home_dir();
    auto config = config_home();
    if (!home || !config) return std::nullopt;
    auto text = common::read_file(join_path(*config, "user-dirs.dirs"));
    if (!text) return std::nullopt;
    return parse_user_dir(*text, name, *home);
}

}  // namespace roots::xdg
