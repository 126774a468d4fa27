/*
 * Gates and answers the requests of the blocking calls. A request must be marked trusted and carry
 * the application's exact origin; it then gets either the preflight body or the result of
 * handle_call, both wrapped by ascii_response with the same status and headers.
 */
#include "bridge/calls/sync_scheme.hpp"

#include "bridge/calls/call_handler.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace bridge {
namespace {

host::SchemeResponse ascii_response(std::string body) {
    host::SchemeResponse r;
    r.status = 200;
    r.headers = {
        {"Content-Type", "application/json"},
        {"Access-Control-Allow-Origin", std::string(host::kAppOrigin)},
        {"Access-Control-Allow-Headers", "*"},
        {"Access-Control-Allow-Methods", "POST, OPTIONS"},
        {"Cache-Control", "no-store"},
    };
    r.body = std::move(body);
    return r;
}

}  // namespace

// Unlike ascii_response, which expects a body already in ASCII, this takes text that may hold
// other characters.
host::SchemeResponse json_response(std::string body) { return ascii_response(escape_non_ascii(std::move(body))); }

host::SchemeResponse sync_scheme_protocol(const host::SchemeRequest& request, const CallContext& ctx) {
    auto origin = host::find_header(request.headers, "origin");
    // A missing Origin header is refused like a wrong one. The test comes before the method is
    // looked at, so OPTIONS requests pass through the same gate.
    if (!request.trusted || !origin || *origin != host::kAppOrigin) {
        common::log::warn(common::log_target::kSyncScheme, "sync call refused: not from the application's pages");
        host::SchemeResponse refused;
        refused.status = 403;
        return refused;
    }
    if (request.method == "OPTIONS") return ascii_response(preflight_body());
    // handle_call already answers in ASCII; no second pass over the body.
    return ascii_response(handle_call(request.body, ctx));
}

}  // namespace bridge
