// What the page scheme answers for a page path: the file through the application's file source, with the
// fallbacks ".html", "/index.html" and the start page, and a content type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/core/file_source.hpp"

namespace host {

struct Asset {
    std::string bytes;
    std::string mime_type;
};

// `path` is the path of a page-scheme address or a file name ("", "/", "js/app.js", "/.env").
// Nothing when even the start page is missing (logged as an error).
std::optional<Asset> lookup_asset(const FileSource& source, std::string_view path);

// Content type from the first bytes (images, fonts, archives, media) unless the name ends in ".svg",
// else from the name's extension; "text/html" when nothing matches.
std::string asset_content_type(std::string_view name, std::string_view bytes);
// The type a content signature gives, or nothing.
std::optional<std::string_view> sniff_content_type(std::string_view bytes);

// "%" and two hexadecimal digits become that byte; other "%" stay. Bytes that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

}  // namespace host
