/*
 * Finds a VLC installation and starts it with a stream URL, or hands the URL to the desktop's
 * opener when there is none. open_stream trims the text, checks its scheme and only then searches
 * and starts a program. The search runs anew for each call, so a player installed meanwhile is
 * found. Its places come in through VlcSearch, which lets a caller search elsewhere than the
 * environment says.
 */
#include "desktop/media.hpp"

#include <sys/stat.h>

#include <glib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "desktop/opener.hpp"

namespace desktop {
namespace {

constexpr std::string_view kFlatpakId = "org.videolan.VLC";
constexpr std::array<std::string_view, 8> kStreamSchemes = {"rtsp", "rtsps", "rtmp", "rtp", "udp", "mms", "http", "https"};

bool is_regular(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// g_unichar_isspace leaves out the vertical tab (0x0B) and next line (0x85), which Unicode counts
// as white space.
bool is_space(gunichar c) { return c == 0x0B || c == 0x85 || g_unichar_isspace(c); }

}  // namespace

// An unset variable leaves its member empty, and find_vlc then skips the places that depend on it.
VlcSearch VlcSearch::from_environment() {
    VlcSearch s;
    if (const char* p = std::getenv("PATH")) s.path_list = p;
    if (const char* h = std::getenv("HOME")) s.home = h;
    return s;
}

// The first hit wins: a native "vlc" along the path list, then the system's Flatpak folder, then
// the user's. std::monostate means that none was found.
VlcInstall find_vlc(const VlcSearch& where) {
    if (where.path_list) {
        // Only absolute entries: an empty or relative one would run whatever the working folder holds.
        std::string_view rest = *where.path_list;
        while (true) {
            std::size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && dir.front() == '/') {
                std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + "vlc";
                // The execute permission is not looked at: such a file fails to start, visibly.
                if (is_regular(candidate)) return VlcNative{candidate};
            }
            // Tested after the entry was looked at, because the last entry has no colon behind it.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (is_dir(where.system_flatpak_apps + "/" + std::string(kFlatpakId))) return VlcFlatpak{};
    if (where.home && is_dir(*where.home + "/.local/share/flatpak/app/" + std::string(kFlatpakId))) return VlcFlatpak{};
    return std::monostate{};
}

VlcInstall find_vlc() { return find_vlc(VlcSearch::from_environment()); }

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        gunichar c = g_utf8_get_char_validated(s.data(), static_cast<gssize>(s.size()));
        // The validated read gives -1 for an invalid and -2 for an incomplete sequence. Trimming
        // stops at either, so malformed bytes stay in the text.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_space(c)) break;
        s.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(s.data()) - s.data()));
    }
    while (!s.empty()) {
        const char* end = s.data() + s.size();
        // Steps back to the start of the last character, since white space such as U+3000 takes
        // several bytes; null means that no start was found.
        const char* prev = g_utf8_find_prev_char(s.data(), end);
        if (!prev) break;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_space(c)) break;
        s.remove_suffix(static_cast<std::size_t>(end - prev));
    }
    return s;
}

bool is_stream_url(std::string_view url) {
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    const std::string scheme = common::ascii_lower(url.substr(0, sep));
    for (auto s : kStreamSchemes)
        if (scheme == s) return true;
    return false;
}

std::expected<void, std::string> open_stream(std::string_view text, const VlcSearch& where) {
    std::string url(trim_unicode(text));
    if (!is_stream_url(url)) return std::unexpected(fmt::format("openStream: not a stream URL: {}", url));
    VlcInstall vlc = find_vlc(where);
    std::expected<pid_t, std::string> started;
    if (auto* native = std::get_if<VlcNative>(&vlc)) {
        // "--" ends the options, so the URL after it is taken as an item to play.
        started = common::spawn_reaped(native->path, {"--", url});
    } else if (std::holds_alternative<VlcFlatpak>(vlc)) {
        auto flatpak = common::find_program("flatpak");
        // The application folder exists but the flatpak program does not: this ends in an error
        // and does not fall back to the desktop's opener.
        if (!flatpak) return std::unexpected(fmt::format("openStream: {}", std::strerror(ENOENT)));
        started = common::spawn_reaped(*flatpak, {"run", std::string(kFlatpakId), "--", url});
    } else {
        auto opened = open_waiting(url);
        if (!opened) return std::unexpected("openStream: " + opened.error());
        return {};
    }
    // Success means only that the player was started; how it fares with the stream is not awaited.
    if (!started) return std::unexpected("openStream: " + started.error());
    return {};
}

void cmd_open_stream(const std::shared_ptr<host::CommandCall>& call) {
    // The fallback waits for its launcher, so the whole call runs on the blocking pool.
    call->app.runtime().spawn_blocking([call] {
        auto r = open_stream(call->text("url"), VlcSearch::from_environment());
        if (!r) return call->reject(r.error());
        call->resolve(nullptr);
    });
}

void cmd_vlc_available(const std::shared_ptr<host::CommandCall>& call) {
    // False does not mean that open_stream must fail, as it can still use the desktop's default
    // handler.
    call->resolve(!std::holds_alternative<std::monostate>(find_vlc()));
}

}  // namespace desktop
