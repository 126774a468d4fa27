// Chooser requests of the file dialogs: filter texts of the form "Name (*.a *.b);;Other (*.c)" turned into
// case-insensitive filters, the starting folder and the name a save chooser proposes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_chooser.hpp"

namespace desktop {

using host::FileFilter;

// One token of a pattern text less its surrounding parentheses and its leading "*" and "."; nothing
// when that leaves no text.
std::optional<std::string> clean_filter_token(std::string_view token);
// One ";;"-separated piece: "Name (patterns)", or a bare "*..." pattern list named "Files".
std::optional<FileFilter> parse_filter_piece(std::string_view piece);
// Every readable piece of the text, in order, with the raw tokens as extensions.
std::vector<FileFilter> split_qt_filters(std::string_view text);
// Each ASCII letter becomes "[xX]"; duplicates after that are dropped (first kept).
std::vector<std::string> case_insensitive_patterns(const std::vector<std::string>& extensions);
// Appends the filters of the text to the request, their patterns made case-insensitive.
void add_dialog_filters(host::ChooserRequest& request, std::string_view filter_text);

// The folder a chooser opens in for `path`: the path itself when it is a folder, else its parent when
// that is one; nothing otherwise (and for an empty path).
std::optional<std::string> default_dialog_dir(const std::string& path);
// The name a save chooser proposes for `path`: its last component when that is a plain name and the path
// is no folder, as text (invalid UTF-8 bytes replaced).
std::optional<std::string> save_file_name(const std::string& path);
// The last component of a path when it is a plain name: trailing "/" and "." components are ignored,
// "..", the root and the empty path have none.
std::optional<std::string_view> plain_file_name(std::string_view path);

// The filter text of the read-any-file chooser for an extension text ("txt", "*.json *.txt", "(*.csv)").
std::string read_any_file_filter_text(std::string_view ext);

}  // namespace desktop
