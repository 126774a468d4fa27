// The desktop's web requests on the program's HTTP client: addresses escaped as a browser would, transfers
// on threads of their own, and the texts the commands report.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"

namespace desktop {

using common::HttpFailure;
using common::HttpHead;
using common::HttpRequest;
using common::HttpResult;
using common::reason_phrase;
using common::status_error;

// common::http_exchange with a space or a non-ASCII byte in the address sent escaped, as a browser would,
// rather than refused.
HttpResult web_exchange(HttpRequest request, const std::function<bool(const HttpHead&)>& on_head,
                        const std::function<bool(std::string_view)>& on_chunk);

// Runs one network exchange on a thread of its own. Transfers may last minutes (a download may take 600 s);
// on the shared blocking pool a few of them would hold up the page's asset loads.
void run_transfer(std::function<void()> fn);

// A URL fit for a log line: no user information, query or fragment. Unparsable text gives "<bad URL>".
std::string url_for_log(std::string_view url);
// Whether a header value is acceptable (no control characters other than tab).
bool valid_header_value(std::string_view value);

}  // namespace desktop
