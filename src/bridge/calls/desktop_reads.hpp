// Reads of the local bridge that the desktop services call directly (file and image pickers).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace bridge {

// The whole text of a file the user picked: valid UTF-8 less a leading byte-order mark, otherwise read as
// ISO 8859-1. A missing file gives the empty text; other failures "readAnyFile {path}: {cause}".
std::expected<std::string, std::string> readAnyFile(std::string_view path);

// The JSON text {"height":h,"path":"...","width":w} of an image file on disk (PNG, GIF or JPEG header);
// 0 and 0 when the file cannot be read or its size is not recognised. Never fails; any thread.
std::string image_file_info(std::string_view path);

}  // namespace bridge
