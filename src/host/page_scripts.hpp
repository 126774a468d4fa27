// The scripts the host injects into pages, kept as .js files beside the code and compiled into the program.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The script under `key` ("/link_open.js"). A key the build did not embed is a fault of the program and
// throws std::logic_error.
std::string page_script(std::string_view key);

}  // namespace host
