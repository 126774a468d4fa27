// Stream URLs played in VLC (installed natively or as a Flatpak), else in the desktop's default handler.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/command.hpp"

namespace desktop {

struct VlcNative {
    std::string path;
};
struct VlcFlatpak {};
using VlcInstall = std::variant<std::monostate, VlcNative, VlcFlatpak>;

// Where find_vlc looks; the defaults read the process's environment.
struct VlcSearch {
    std::optional<std::string> path_list;
    std::optional<std::string> home;
    std::string system_flatpak_apps = "/var/lib/flatpak/app";
    static VlcSearch from_environment();
};

VlcInstall find_vlc(const VlcSearch& where);
VlcInstall find_vlc();

// Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view s);
// Whether the text before the first "://" is one of the stream schemes (any letter case).
bool is_stream_url(std::string_view url);

// Starts the player (or the desktop's handler when there is none) with the trimmed URL; the rejection text.
std::expected<void, std::string> open_stream(std::string_view url, const VlcSearch& where);

void cmd_open_stream(const std::shared_ptr<host::CommandCall>& call);
void cmd_vlc_available(const std::shared_ptr<host::CommandCall>& call);

}  // namespace desktop
