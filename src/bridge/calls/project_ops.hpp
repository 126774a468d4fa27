// Project archive, save-hold and KNX operations of the blocking calls.
#pragma once

#include "bridge/calls/call_types.hpp"

namespace bridge {

OpResult op_saveProject(const CallContext& ctx, const nlohmann::json& args);
OpResult op_loadProject(const CallContext& ctx, const nlohmann::json& args);
OpResult op_unpackProject(const CallContext& ctx, const nlohmann::json& args);
OpResult op_loadProjectConfig(const CallContext& ctx, const nlohmann::json& args);
OpResult op_holdProject(const CallContext& ctx, const nlohmann::json& args);
OpResult op_clearProject(const CallContext& ctx, const nlohmann::json& args);
OpResult op_writeFile(const CallContext& ctx, const nlohmann::json& args);
OpResult op_ETSProject_fileList(const CallContext& ctx, const nlohmann::json& args);
OpResult op_ETSProject_readFile(const CallContext& ctx, const nlohmann::json& args);
OpResult op_ETSProject_readFiles(const CallContext& ctx, const nlohmann::json& args);

// projectConfig answers a whole reply body of its own (it begins with "ok" true and carries "value"),
// or an error text for the usual error envelope.
std::expected<std::string, std::string> project_config_body(const CallContext& ctx, const std::string& archive_path);

}  // namespace bridge
