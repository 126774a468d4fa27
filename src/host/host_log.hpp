// The log target of the window host.
#pragma once

#include <string_view>

#include "common/log_targets.hpp"

namespace host {

inline constexpr std::string_view kHostLog = common::log_target::kHost;

}  // namespace host
