// The update settings of the embedded asset "info/update.json", shared by the updater and the online check.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/core/file_source.hpp"

namespace desktop {

// The maker's web site, when the settings name none.
inline constexpr std::string_view kDefaultSiteUrl = "https://www.quorvel.com/";

// The parsed object, or the updater's failure text ("info/update.json is not in the bundle",
// "info/update.json: {parser error}").
std::expected<nlohmann::json, std::string> read_update_settings(const host::FileSource& assets);
std::expected<nlohmann::json, std::string> parse_update_settings(std::string_view bytes);

// The root "/" of the scheme, host and port of the settings' "url"; the default site when that is missing
// or not an http(s) address.
std::string online_check_url(const host::FileSource& assets);
std::string site_root_of(std::string_view url);

}  // namespace desktop
