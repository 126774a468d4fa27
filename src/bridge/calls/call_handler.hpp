// The blocking-call handler: JSON text in, reply body out, with no web view involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/calls/call_types.hpp"

namespace bridge {

// Carries out one call (parse, instance remap, projectConfig, Promise guard, dispatch) and answers the
// reply body: {"ok":true,"value":...} or {"error":"...","ok":false}, compact and all in ASCII.
std::string handle_call(std::string_view body, const CallContext& ctx);

// {"ok":true}
std::string preflight_body();
// Every character outside ASCII of a valid UTF-8 body written as \uXXXX (UTF-16 code units, lower-case
// hex); an ASCII body or one that is not valid UTF-8 comes back unchanged.
std::string escape_non_ascii(std::string body);
// The failure body for an error text, logged at warn level first (as `log_text` instead when that is given:
// an error text that quotes an argument's content never goes to the log).
std::string error_body(std::string_view error, std::string_view log_text = {});

// Whether an operation name is served (the 41 of the table).
bool is_known_op(std::string_view op);

}  // namespace bridge
