// Absolute URLs read with libcurl's URL parser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Url {
    std::string scheme;                  // lower case
    std::string host;                    // IPv6 hosts keep their brackets ("[::1]"); lower-case for http(s)
    std::optional<std::uint16_t> port;   // only when written in the URL
    std::string path;                    // "/" at least
    std::optional<std::string> query;    // without "?"
    std::optional<std::string> fragment; // without "#"

    // The explicit port, else the scheme's default (80 for http, 443 for https, 0 when unknown).
    std::uint16_t port_or_default() const;
    // Path, "?" query and "#" fragment as far as present.
    std::string path_query_fragment() const;
};

// The scheme of a URL text, lower case ("" when the text does not start with one).
std::string url_scheme(std::string_view text);

// Parses an absolute URL of any scheme that has a host; the error is libcurl's text.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace common
