// Reading requests of our custom schemes and answering them. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/types.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace host {

// The request's headers, names lower-cased.
Headers request_headers(WebKitURISchemeRequest* req);
// The request's path ("" when it has none).
std::string uri_path(WebKitURISchemeRequest* req);
// %XX sequences decoded; anything else kept as it is.
std::string percent_decode(std::string_view s);
// The address is a page of our origin.
bool is_own_page_uri(const char* uri);

// Answers the request. `content_type` is sent when `headers` name none.
void finish(WebKitURISchemeRequest* req, int status, const Headers& headers, const std::string& body,
            const char* content_type);
// The headers every answer of the command scheme carries.
Headers cors_headers();

using BodyDone = std::function<void(WebKitURISchemeRequest*, std::optional<std::string>)>;
// Reads the body of a request marked with `body_key` and hands it to `done` (nothing when it could not be
// read or was too large); any other request gets the empty text.
void read_body(WebKitURISchemeRequest* req, const Headers& headers, std::string_view body_key, BodyDone done);

}  // namespace host
