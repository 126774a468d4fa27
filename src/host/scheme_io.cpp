/*
 * Turns WebKit's scheme requests into headers, a path and a body, and builds the responses. A body
 * is read in a cycle: read_more asks for a chunk and on_body_chunk either asks again or ends the
 * read, calls `done` once and deletes the shared state. A request without the right key gets its
 * callback before read_body returns, so callers must cope with both timings.
 */
#include "host/scheme_io.hpp"

#include <cstddef>
#include <utility>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/core/host_limits.hpp"
#include "host/host_log.hpp"
#include "host/init_script.hpp"
#include "host/core/request_keys.hpp"

namespace host {
namespace {

// Reads a request body asynchronously, 64 KiB at a time.
struct BodyRead {
    // Referenced from read_body until `done` has returned.
    WebKitURISchemeRequest* req;
    GInputStream* stream;
    std::string data;
    BodyDone done;
};

void read_more(BodyRead* b);

void on_body_chunk(GObject* src, GAsyncResult* res, gpointer p) {
    auto* b = static_cast<BodyRead*>(p);
    GError* err = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
    // Stays unset after a read error or an oversized body; an empty body gives an empty text
    // instead.
    std::optional<std::string> result;
    bool more = false;
    if (!bytes) {
        common::log::warn(kHostLog, "request body read failed: {}", err ? err->message : "?");
        if (err) g_error_free(err);
    } else {
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        // No bytes means the end of the body. Otherwise the size is checked before the append: a
        // body of exactly the limit is accepted, and one byte more ends the read without a result.
        if (n == 0) {
            result = std::move(b->data);
        } else if (b->data.size() + n > kHostLimits.project_text) {
            common::log::warn(kHostLog, "request body over {} bytes refused", kHostLimits.project_text);
        } else {
            b->data.append(d, n);
            more = true;
        }
        g_bytes_unref(bytes);
    }
    if (more) {
        read_more(b);
        return;
    }
    // The reference is dropped as soon as `done` returns, so a callback that answers later must
    // take its own.
    b->done(b->req, std::move(result));
    g_object_unref(b->req);
    delete b;
}

void read_more(BodyRead* b) {
    g_input_stream_read_bytes_async(b->stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, b);
}

}  // namespace

Headers request_headers(WebKitURISchemeRequest* req) {
    Headers out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (!h) return out;
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
            // Name and value are copied, and a header sent twice gives two entries.
            static_cast<Headers*>(data)->emplace_back(common::ascii_lower(name), value);
        },
        &out);
    return out;
}

std::string uri_path(WebKitURISchemeRequest* req) {
    const char* p = webkit_uri_scheme_request_get_path(req);
    return p ? p : "";
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, the letter A, while a cut-off "%4" stays. Decoded output
        // is not scanned again, so "%2541" ends as "%41".
        if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) {
            out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_own_page_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    // The added slash keeps out a longer host name that merely begins with our origin.
    return u == kAppOrigin || u.starts_with(std::string(kAppOrigin) + "/");
}

void finish(WebKitURISchemeRequest* req, int status, const Headers& headers, const std::string& body,
            const char* content_type) {
    // g_bytes_new copies the body, so the caller's string need not outlive this call.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool has_type = false;
    for (const auto& [k, v] : headers) {
        soup_message_headers_append(h, k.c_str(), v.c_str());
        // Header names are compared without regard to case, and the type is set on the response
        // itself as well as in its headers.
        if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) {
            has_type = true;
            webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        }
    }
    if (content_type && !has_type) {
        soup_message_headers_append(h, "Content-Type", content_type);
        webkit_uri_scheme_response_set_content_type(resp, content_type);
    }
    // The response takes ownership of the headers, which is why they are not freed below.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Headers cors_headers() {
    return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
            {"Access-Control-Allow-Headers", "*"},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Cache-Control", "no-store"}};
}

// Only the injected script holds the key, and it marks only bodies it has turned into plain bytes: the body of
// a request from page code that bypassed it (a frame without the script, a worker) may be a Blob, and reading
// that crashes WebKit.
void read_body(WebKitURISchemeRequest* req, const Headers& headers, std::string_view body_key, BodyDone done) {
    auto marker = find_header(headers, kBodyMarker);
    // With a missing or wrong key the stream is not even fetched, and `done` sees the same empty
    // text as for a request without a body.
    bool proven = marker && same_key(*marker, body_key);
    GInputStream* stream = proven ? webkit_uri_scheme_request_get_http_body(req) : nullptr;
    if (!stream) {
        done(req, std::string());
        return;
    }
    // Reading goes on after the scheme handler has returned, so the request is kept alive here;
    // on_body_chunk releases it.
    g_object_ref(req);
    read_more(new BodyRead{req, stream, {}, std::move(done)});
}

}  // namespace host
