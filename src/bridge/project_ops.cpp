// Placeholders until the project archive operations land.
#include "bridge/project_ops.hpp"

namespace bridge {
namespace {
// Builds the error shared by the OpResult stubs below: the operation's name and a fixed text, so
// op_saveProject yields "saveProject: not available yet". The stubs leave their context and JSON
// parameters unnamed because nothing reads them; malformed arguments therefore get the same error
// as good ones.
OpResult unavailable(const char* op) { return std::unexpected(std::string(op) + ": not available yet"); }
}  // namespace

OpResult op_saveProject(const CallContext&, const nlohmann::json&) { return unavailable("saveProject"); }
OpResult op_loadProject(const CallContext&, const nlohmann::json&) { return unavailable("loadProject"); }
OpResult op_unpackProject(const CallContext&, const nlohmann::json&) { return unavailable("unpackProject"); }
OpResult op_loadProjectConfig(const CallContext&, const nlohmann::json&) { return unavailable("loadProjectConfig"); }
OpResult op_holdProject(const CallContext&, const nlohmann::json&) { return unavailable("holdProject"); }
OpResult op_clearProject(const CallContext&, const nlohmann::json&) { return unavailable("clearProject"); }
OpResult op_writeFile(const CallContext&, const nlohmann::json&) { return unavailable("writeFile"); }
OpResult op_ETSProject_fileList(const CallContext&, const nlohmann::json&) { return unavailable("ETSProject_fileList"); }
OpResult op_ETSProject_readFile(const CallContext&, const nlohmann::json&) { return unavailable("ETSProject_readFile"); }
OpResult op_ETSProject_readFiles(const CallContext&, const nlohmann::json&) { return unavailable("ETSProject_readFiles"); }
// Does not go through unavailable(), whose result type is OpResult. The error starts with
// projectConfig, not with the function's own name.
std::expected<std::string, std::string> project_config_body(const CallContext&, const std::string&) {
    return std::unexpected("projectConfig: not available yet");
}

}  // namespace bridge
