// Reading KNX project archives (ZIP) in place: the entry list, one entry, many entries on parallel threads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace bridge {

// Every entry name followed by "\n" ("" when the archive cannot be opened).
std::string ets_file_list(const std::string& archive);
// One entry's text ("" with a warning on any failure).
std::string ets_read_file(const std::string& archive, const std::string& entry);
// The texts (or only the start tags named like `tag`) of the "\n"-separated entries, in order. Entries whose
// bytes overlap another's are not read (as a missing entry); naming more than ProjectLimits::ets_call_bytes
// in all is refused with an error text.
std::expected<std::string, std::string> ets_read_files(const std::string& archive, std::string_view names,
                                                       std::string_view tag);

// Appends the start tags of `text` that begin with "<" + tag and carry white space after their name.
void extract_start_tags(std::string_view text, std::string_view tag, std::string& out);

}  // namespace bridge
