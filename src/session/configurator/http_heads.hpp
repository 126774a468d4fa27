// HTTP/1.x head readers over libhttp-parser: the proxy's request heads and the board's response heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "session/configurator/proxy_types.hpp"

namespace session {

struct ParsedHead {
    std::string method;        // requests only
    std::string target;        // requests only
    std::uint16_t status = 0;  // responses only
    HeaderList headers;        // names as received, values lossy UTF-8
    size_t length = 0;         // bytes of the head, the empty line included
};
struct HeadIncomplete {};
// A syntax error: "invalid header name", "invalid header value", "invalid new line", "invalid token",
// "too many headers" or "invalid HTTP version".
struct HeadError {
    std::string text;
};
using HeadResult = std::variant<ParsedHead, HeadIncomplete, HeadError>;

HeadResult parse_request_head(std::string_view bytes);
HeadResult parse_response_head(std::string_view bytes);

}  // namespace session
