// What the updater decides without touching the network: the package this build needs, whether the
// process runs from an AppImage, and the Ed25519 signature of a package.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktop {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// The public half of the release signing key (base64 of the 32 raw bytes), used when the settings carry no
// "signingKey". The private half is kept by whoever builds releases (see the README).
inline constexpr std::string_view kDefaultSigningKey = "1FLbQjPnCgMYQtQwyNBjHCKxGEkO/8qT13HOWYtU9FU=";
inline constexpr std::size_t kMaxSignatureText = 4096;

struct UpdateTarget {
    std::string file;
    std::string url;
};

// ".rpm" when an ID= or ID_LIKE= line names fedora, rhel, centos, suse or mandriva, else ".deb".
std::string os_release_extension(std::string_view os_release);
// From the settings object and the package extension; the texts "info/update.json: no url" and
// "info/update.json: no filePrefix".
std::expected<UpdateTarget, std::string> update_target_from(const nlohmann::json& settings, std::string_view extension);

// The AppImage the process runs from: APPIMAGE names an existing regular file, APPDIR is set, and the
// running program lies inside APPDIR (both resolved). Anything else: not an AppImage.
std::optional<std::string> trusted_appimage_from(const char* appimage, const char* appdir, std::string_view exe);
std::optional<std::string> trusted_appimage();
// ".AppImage" for a trusted AppImage, else what /etc/os-release says.
std::string package_extension();

// The 32 raw key bytes: the settings' "signingKey", else the default; "info/update.json: bad signingKey".
std::expected<std::string, std::string> signing_key(const nlohmann::json& settings);
// The 64 signature bytes from a detached signature text (base64, white space ignored, at most 4 KiB).
std::optional<std::string> parse_signature(std::string_view text);
// Whether `signature` is the key's Ed25519 signature of the whole regular file open at `fd` (its contents
// from the start, whatever its offset).
bool verify_signature(int fd, const std::string& key, const std::string& signature);

}  // namespace desktop
