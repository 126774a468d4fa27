// Readers of the server's replies to shell commands and file operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace session {

// The text after `"key":"` up to the next double quote, without unescaping; none when absent.
std::optional<std::string_view> json_string_field(std::string_view text, std::string_view key);
// The output a shell reply carries; none when the server reports an error.
std::optional<std::string> shell_output(std::string_view reply);
// The readable info text of any server reply; never fails (the whole reply at worst).
std::string reply_info(std::string_view reply);

}  // namespace session
