// The desktop's per-user folders (XDG base directories and user-dirs.dirs), read from the environment at
// each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roots::xdg {

// $HOME when set and not empty, else the password database's home folder.
std::optional<std::string> home_dir();
// XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::string> data_home();
// XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::string> config_home();
// The folder that user-dirs.dirs names for XDG_<name>_DIR ("DOWNLOAD", "DOCUMENTS"), or nothing.
std::optional<std::string> user_dir(std::string_view name);
// The same from the file's text: the first XDG_<name>_DIR="…" line whose value is "$HOME/…" or absolute,
// with backslash escapes removed; "$HOME/" alone disables the folder.
std::optional<std::string> parse_user_dir(std::string_view text, std::string_view name, std::string_view home);

}  // namespace roots::xdg
