// File operations of the blocking calls: the path rule, reads with the web application's own files as a
// fallback, listings, copies, writes, deletions and folders.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/calls/asset_source.hpp"
#include "bridge/calls/call_types.hpp"

namespace bridge {

// A text beginning with "/" is an absolute path (only redirected to the instance folder); anything else is
// relative to the html folder and may not leave the data root.
std::expected<std::string, std::string> resolve_bridge_path(const roots::Roots& roots, std::string_view text);

// The bytes of a web application file for a path under the html folder: from disk when the application is
// served from there, else from the embedded files. Nothing for any other path or a missing file.
std::optional<std::string> read_bundle_or_disk(const roots::Roots& roots, const AssetSource& assets,
                                               const std::string& path);

// The text of readFile and readAbsoluteFile: web application files decoded leniently, other files strictly
// as UTF-8; a missing file is the empty text. Failures read "{op} {path}: {cause}".
std::expected<std::string, std::string> read_text_file(const roots::Roots& roots, const AssetSource& assets,
                                                       const std::string& path, std::string_view op);

// fileCopyAbsolute: the destination text, false, or "Source not found"; never fails.
nlohmann::json file_copy_absolute(const CallContext& ctx, const std::string& source, const std::string& dest);
// Removes a file (not a folder) at the path as given; the failure text is the operating system's.
std::expected<void, std::string> remove_file(const std::string& path);

OpResult op_readFile(const CallContext& ctx, const nlohmann::json& args);
OpResult op_readAbsoluteFile(const CallContext& ctx, const nlohmann::json& args);
OpResult op_fileList(const CallContext& ctx, const nlohmann::json& args);
OpResult op_folderList(const CallContext& ctx, const nlohmann::json& args);
OpResult op_fileCopy(const CallContext& ctx, const nlohmann::json& args);
OpResult op_fileCopyAbsolute(const CallContext& ctx, const nlohmann::json& args);
OpResult op_writeFileAbsolute(const CallContext& ctx, const nlohmann::json& args);
OpResult op_deleteFile(const CallContext& ctx, const nlohmann::json& args);
OpResult op_deleteAbsoluteFile(const CallContext& ctx, const nlohmann::json& args);
OpResult op_createFolder(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
