// The log target of the window host.
#pragma once

#include <string_view>

namespace host {

inline constexpr std::string_view kHostLog = "quorvel_manager_lib::host";

}  // namespace host
