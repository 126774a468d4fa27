// Paths between the page and this instance: arguments moved into the instance folder, folders as page text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "roots/roots.hpp"

namespace bridge {

// A top-level string argument of a second or later instance moved into the instance folder, or nothing.
std::optional<std::string> remap_instance_arg(const roots::Roots& roots, std::string_view text);
// A folder as text for the page: lossy UTF-8, trailing "/" removed ("/" alone gives "").
std::string path_text(std::string_view path);

}  // namespace bridge
