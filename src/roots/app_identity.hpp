// The application's reverse-domain identifier: the name of its per-user data and configuration folders
// and the desktop's application id.
#pragma once

#include <string_view>

namespace roots {

inline constexpr std::string_view kAppIdentifier = "com.quorvel.manager";

}  // namespace roots
