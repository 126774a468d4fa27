// The start page is what the main window shows when no web application lies in the html folder. It tells
// the user where the program looked and, when the data root cannot be used, why; the native side hands it
// those facts after each load.
#pragma once

#include <optional>
#include <string>

#include "roots/roots.hpp"

namespace host {
struct Window;
}

namespace shell {

// The script that passes the facts to the start page: the html folder, the data root and the data root's
// problem (null when none). A page without the receiving function ignores it.
std::string start_page_facts_script(const roots::Roots& roots, const std::optional<std::string>& data_root_problem);

// Runs `script` in `window` whenever a page of our own origin has finished loading there.
void pass_facts_after_each_load(host::Window& window, std::string script);

}  // namespace shell
