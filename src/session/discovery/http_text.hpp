// One GET request on the program's HTTP client, read whole as text, for the discovery's web requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace session {

struct HttpFailure {
    // Where the exchange failed: building the client, before the answer's head, on the status, in the body.
    enum class Stage { client, request, status, body } stage;
    std::string text;
};

// GET `url` within `limit` for the whole exchange: http and https only, no redirect followed (a listed
// address must not send the program elsewhere, so a redirect answer is a failure), a status of 400 to 599
// is a failure, and a body over 1 MiB fails with "larger than 1 MiB".
// The body is decoded to UTF-8 from the charset of its Content-Type (UTF-8 when none is named), invalid
// sequences replaced.
std::expected<std::string, HttpFailure> http_get_text(const std::string& url, std::chrono::milliseconds limit);

}  // namespace session
