// The web application's links to the desktop: a web, mail or phone address in the default handler, and a
// file shown in the file manager.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "host/command.hpp"

namespace desktop {

// The scheme of an address (ASCII lower case), read from the text with surrounding white space trimmed.
std::string url_scheme(std::string_view text);
// "openBrowser: not a web, mail or phone address: {}" unless the scheme is http, https, mailto or tel.
std::expected<void, std::string> check_browser_url(const std::string& url);

// Asks the file manager (org.freedesktop.FileManager1) to show the item selected in its folder, else the
// portal's OpenURI.OpenDirectory. Blocks; the error is the bus's text.
std::expected<void, std::string> show_in_file_manager(const std::string& canonical_path);

void cmd_open_browser(const std::shared_ptr<host::CommandCall>& call);
void cmd_reveal_file(const std::shared_ptr<host::CommandCall>& call);

}  // namespace desktop
