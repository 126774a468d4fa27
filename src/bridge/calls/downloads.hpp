// Saving a file that the page made into the user's downloads folder, under a fresh name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/calls/call_types.hpp"
#include "common/download_name.hpp"

namespace bridge {

using common::clean_download_name;
using common::numbered_download_name;

// Writes the decoded base64 data to a name that does not exist yet (never overwrites); the full path as
// text, or "" on any failure.
std::string save_to_downloads(const std::optional<std::string>& folder, std::string_view name,
                              std::string_view base64);

OpResult op_saveToDownloads(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
