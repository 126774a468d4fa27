// Names for files saved into the user's downloads folder on a page's behalf: made safe, and numbered so that
// an existing file is never replaced.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The proposed name made safe: its last path component, trimmed, refused characters replaced by "_";
// "download" when nothing usable (or a leading ".") remains.
std::string clean_download_name(std::string_view name);
// "{stem} ({i}){suffix}" names for a cleaned name: i = 0 gives the name itself.
std::string numbered_download_name(std::string_view cleaned, unsigned i);

}  // namespace common
