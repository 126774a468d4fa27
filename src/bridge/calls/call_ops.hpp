// The small operations of the blocking calls: log lines, folders of the process, batches.
#pragma once

#include "bridge/calls/call_types.hpp"

namespace bridge {

OpResult op_jsLog(const CallContext& ctx, const nlohmann::json& args);
OpResult op_instanceIndex(const CallContext& ctx, const nlohmann::json& args);
OpResult op_getTempPath(const CallContext& ctx, const nlohmann::json& args);
// Answers "project" joined to this instance's folder, whereas the other folder calls return a root
// as it is.
OpResult op_projectPath(const CallContext& ctx, const nlohmann::json& args);
OpResult op_getStoragePath(const CallContext& ctx, const nlohmann::json& args);
OpResult op_applicationPath(const CallContext& ctx, const nlohmann::json& args);
OpResult op_getQTRelease(const CallContext& ctx, const nlohmann::json& args);
OpResult op_systemAccentColor(const CallContext& ctx, const nlohmann::json& args);
// Takes an array of paths as args[0] and answers one text or null for each, in order.
OpResult op_readFiles(const CallContext& ctx, const nlohmann::json& args);
// Takes an array of [kind, path, second path] entries as args[0], where the kind is "copy" or
// "delete".
OpResult op_fileOpsBatch(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
