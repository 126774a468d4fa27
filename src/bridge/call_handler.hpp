// The blocking-call handler: JSON text in, reply body out, with no web view involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/call_types.hpp"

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

// A top-level string argument of a second or later instance moved into the instance folder, or nothing.
std::optional<std::string> remap_instance_arg(const roots::Roots& roots, std::string_view text);
// A folder as text for the page: lossy UTF-8, trailing "/" removed ("/" alone gives "").
std::string path_text(std::string_view path);

// Whether an operation name is served (the 41 of the table).
bool is_known_op(std::string_view op);

}  // namespace bridge
