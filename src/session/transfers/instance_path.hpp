// Page paths mapped into this instance's folder, for the transfer commands.
#pragma once

#include <string>
#include <string_view>

namespace roots {
struct Roots;
}

namespace session {

// A local path from the page mapped into this instance's folder, as text (invalid UTF-8 becomes U+FFFD).
std::string instance_path_text(const roots::Roots& roots, std::string_view path);

}  // namespace session
