// Saving a file that the page made into the user's downloads folder, under a fresh name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/calls/call_types.hpp"

namespace bridge {

// The proposed name made safe: its last path component, trimmed, refused characters replaced by "_";
// "download" when nothing usable (or a leading ".") remains.
std::string clean_download_name(std::string_view name);
// "{stem} ({i}){suffix}" names for a cleaned name: i = 0 gives the name itself.
std::string numbered_download_name(std::string_view cleaned, unsigned i);

// Writes the decoded base64 data to a name that does not exist yet (never overwrites); the full path as
// text, or "" on any failure.
std::string save_to_downloads(const std::optional<std::string>& folder, std::string_view name,
                              std::string_view base64);

OpResult op_saveToDownloads(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
