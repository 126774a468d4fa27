// The "vyr" scheme of the blocking calls: origin gate, preflight, and the call handler behind them.
#pragma once

#include <string>

#include "bridge/calls/call_types.hpp"
#include "host/core/types.hpp"

namespace bridge {

// Serves one request of the scheme on the main thread and answers it completely. Requests that do not
// come from a page of the application's own origin get 403 and an empty body; OPTIONS gets {"ok":true};
// any other method is a call (host and path of the address are not examined).
host::SchemeResponse sync_scheme_protocol(const host::SchemeRequest& request, const CallContext& ctx);

// Status 200, the reply headers, and the body with its non-ASCII characters escaped.
host::SchemeResponse json_response(std::string body);

}  // namespace bridge
