// Starting a further, independent process of the program.
#pragma once

#include <expected>
#include <string>

namespace shell {

// Starts the program's executable (or $APPIMAGE) with no arguments, stdin on /dev/null, the same environment,
// folder, stdout and stderr; a detached thread reaps it.
std::expected<void, std::string> open_new_instance();

}  // namespace shell
