// Permission check of the host's own plug-in commands ("plugin:<family>|<command>").
// The application holds one capability: a fixed list of commands allowed in the window "main", for pages
// served by the application itself. The program's own commands are not subject to it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace host {

// Whether the capability lists this plug-in command ("plugin:window|title").
bool capability_allows(std::string_view command);
// The check made before a plug-in command runs: allowed only when listed, invoked from "main" and from a
// page of the application's own origin. The error is "Command {} not allowed by ACL".
std::expected<void, std::string> check_plugin_command(std::string_view command, std::string_view window_label,
                                                      bool own_page);
// Number of commands in the capability (93).
std::size_t capability_size();

}  // namespace host
