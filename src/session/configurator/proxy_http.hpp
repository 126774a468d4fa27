// The proxy's side of HTTP towards its local client: plain-text answers, the request's Content-Length and
// the bytes of an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/configurator/proxy_types.hpp"

namespace session {

ProxyResponse text_response(std::uint16_t status, std::string_view text);

// The first Content-Length header, trimmed, as an unsigned decimal number with an optional "+"; 0 without
// one; none when it does not read.
std::optional<std::uint64_t> content_length(const HeaderList& headers);

// Status line, headers without the connection-level ones, the proxy's own length and "Connection: close",
// then the body (none for HEAD answers, 204, 304 and 1xx).
std::string write_http_response(const ProxyResponse& answer);

}  // namespace session
