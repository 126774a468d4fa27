// Addresses as a browser's URL parser takes them: libcurl refuses a space or a raw non-ASCII byte that the
// web application may well pass, and keeps a default port that a browser drops.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace desktop {

// The text with surrounding blanks and control characters dropped and tabs and line breaks removed; for an
// http or https address also the scheme in lower case, "\" before the query read as "/", and the characters
// that may not stand raw in the path, query or fragment percent-encoded (existing escapes are kept).
std::string web_url_text(std::string_view text);

// The lower-cased scheme at the start of the text ("" when it has none).
std::string leading_scheme(std::string_view text);

// An absolute URL as the parser writes it (host in lower case, international names in their ASCII form,
// a default port left out); the parser's message when it does not parse.
std::expected<std::string, std::string> written_url(std::string_view text);

}  // namespace desktop
