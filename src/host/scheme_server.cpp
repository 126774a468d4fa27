#include "host/scheme_server.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "host/core/asset_lookup.hpp"
#include "host/host_log.hpp"
#include "host/init_script.hpp"
#include "host/js_text.hpp"
#include "host/page_access.hpp"
#include "host/core/request_keys.hpp"
#include "host/runtime.hpp"
#include "host/scheme_io.hpp"
#include "host/window_table.hpp"

namespace host {
namespace {

template <void (SchemeServer::*serve)(WebKitURISchemeRequest*)>
void on_request(WebKitURISchemeRequest* req, gpointer self) {
    (static_cast<SchemeServer*>(self)->*serve)(req);
}

}  // namespace

SchemeServer::SchemeServer(const WindowTable& windows, Runtime& runtime, std::shared_ptr<const FileSource> assets,
                           std::map<std::string, SyncFn> sync_schemes, DispatchFn dispatch)
    : windows_(windows),
      runtime_(runtime),
      assets_(std::move(assets)),
      sync_schemes_(std::move(sync_schemes)),
      dispatch_(std::move(dispatch)),
      file_key_(random_key()),
      body_key_(random_key()) {}

void SchemeServer::serve_on(WebKitWebContext* context) {
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    auto secure = [&](const char* scheme) {
        webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    };
    auto attach = [&](const char* scheme, WebKitURISchemeRequestCallback callback) {
        secure(scheme);
        webkit_web_context_register_uri_scheme(context, scheme, callback, this, nullptr);
    };
    attach("app", on_request<&SchemeServer::serve_page>);
    // Only pages of our own scheme may load our pages: a page, script, style sheet or frame of ours is out of
    // reach of every other origin in WebKit itself, including outside frames inside our pages, which the
    // handler below cannot tell from the page around them (WebKit sends no Origin or Referer with scripts,
    // images and style sheets an outside page asks for).
    webkit_security_manager_register_uri_scheme_as_display_isolated(sm, "app");
    attach("ipc", on_request<&SchemeServer::serve_ipc>);
    attach("asset", on_request<&SchemeServer::serve_local_file>);
    for (auto& [scheme, fn] : sync_schemes_) attach(scheme.c_str(), on_request<&SchemeServer::serve_sync>);
}

bool SchemeServer::serves(std::string_view scheme) const {
    return scheme == "app" || scheme == "ipc" || scheme == "asset" || sync_schemes_.contains(std::string(scheme));
}

// The requesting view is one of ours, made with the app interface, shows a page of our origin, the Origin
// header names it, and the request carries the key the injected script puts on every request to our schemes.
// What the view shows is not enough: a window for outside pages may come to show one of ours. Nor is the
// Origin header: a frame of our origin below an outside frame sends it too, but the script gives such a
// frame no interface, and so no key.
bool SchemeServer::trusted(WebKitURISchemeRequest* req, const Headers& headers, Window** out) const {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    Window* w = view ? windows_.of_view(view) : nullptr;
    if (out) *out = w;
    if (!w || !w->app_interface || !is_own_page_uri(webkit_web_view_get_uri(view))) return false;
    auto origin = find_header(headers, "origin");
    auto marker = find_header(headers, kBodyMarker);
    return origin && *origin == kAppOrigin && marker && same_key(*marker, body_key_);
}

// Pages go to windows allowed to show them, and to requests that no page of another origin made.
void SchemeServer::serve_page(WebKitURISchemeRequest* req) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    Window* w = view ? windows_.of_view(view) : nullptr;
    if (!w || !may_show_own_pages(*w, webkit_uri_scheme_request_get_uri(req)) || !from_own_origin(request_headers(req))) {
        finish(req, 403, {}, "forbidden", "text/plain");
        return;
    }
    std::string path = uri_path(req);
    g_object_ref(req);
    // Decompression runs on the blocking pool; the answer goes back to the main thread.
    runtime_.spawn_blocking([assets = assets_, req, path = std::move(path)] {
        std::optional<Asset> found;
        if (assets) found = lookup_asset(*assets, path);
        post_to_main([req, found = std::move(found)] {
            if (found) {
                finish(req, 200, {{"Content-Type", found->mime_type}}, found->bytes, nullptr);
            } else {
                finish(req, 404, {}, "not found", "text/plain");
            }
            g_object_unref(req);
        });
    });
}

// Local files are shown to our own pages in windows with the app interface only. WebKit does not say which frame asks, and a foreign frame in
// our view looks like our page here: the address must carry the file key, which only our pages get (from
// convertFileSrc), and the Origin and Referer headers, where sent, must name our origin.
void SchemeServer::serve_local_file(WebKitURISchemeRequest* req) {
    Headers headers = request_headers(req);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    std::optional<std::string> path = local_file_path(uri_path(req), file_key_);
    Window* w = view ? windows_.of_view(view) : nullptr;
    if (!w || !w->app_interface || !is_own_page_uri(webkit_web_view_get_uri(view)) || !path ||
        !from_own_origin(headers)) {
        finish(req, 403, {}, "forbidden", "text/plain");
        return;
    }
    const char* decoded = path->c_str();
    GFile* file = g_file_new_for_path(decoded);
    GError* err = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &err);
    if (!in) {
        common::log::debug(kHostLog, "asset: cannot read {}: {}", decoded, err ? err->message : "?");
        if (err) g_error_free(err);
        finish(req, 404, {}, "not found", "text/plain");
    } else {
        gint64 size = -1;
        if (GFileInfo* info = g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)) {
            size = g_file_info_get_size(info);
            g_object_unref(info);
        }
        gboolean uncertain = FALSE;
        char* ct = g_content_type_guess(decoded, nullptr, 0, &uncertain);
        char* mime = ct ? g_content_type_get_mime_type(ct) : nullptr;
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), size);
        webkit_uri_scheme_response_set_status(resp, 200, nullptr);
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
        // A local document shown in a frame has the key in its own address: it runs without scripts, in an
        // origin of its own.
        soup_message_headers_append(h, "Content-Security-Policy", "sandbox");
        if (mime) {
            webkit_uri_scheme_response_set_content_type(resp, mime);
            soup_message_headers_append(h, "Content-Type", mime);
        }
        webkit_uri_scheme_response_set_http_headers(resp, h);
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(in);
        g_free(mime);
        g_free(ct);
    }
    g_object_unref(file);
}

void SchemeServer::serve_sync(WebKitURISchemeRequest* req) {
    Headers headers = request_headers(req);
    SchemeRequest sreq;
    sreq.method = webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req) : "GET";
    sreq.uri = webkit_uri_scheme_request_get_uri(req) ? webkit_uri_scheme_request_get_uri(req) : "";
    Window* w = nullptr;
    sreq.trusted = trusted(req, headers, &w);
    sreq.webview_label = w ? w->label : "";
    std::string scheme = webkit_uri_scheme_request_get_scheme(req);
    sreq.headers = std::move(headers);
    auto handler = sync_schemes_.find(scheme);
    if (handler == sync_schemes_.end()) {
        finish(req, 404, {}, "", "text/plain");
        return;
    }
    // Only trusted requests have their (marked) body read.
    Headers hcopy = sreq.trusted ? sreq.headers : Headers{};
    read_body(req, hcopy, body_key_, [fn = handler->second, sreq = std::move(sreq)](WebKitURISchemeRequest* r,
                                                                      std::optional<std::string> body) mutable {
        sreq.body = body.value_or("");
        SchemeResponse resp;
        try {
            resp = fn(sreq);
        } catch (const std::exception& e) {
            resp = SchemeResponse{500, {}, e.what()};
        }
        finish(r, resp.status, resp.headers, resp.body, "application/octet-stream");
    });
}

void SchemeServer::serve_ipc(WebKitURISchemeRequest* req) {
    Headers headers = request_headers(req);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    Headers cors = cors_headers();
    if (method && std::string_view(method) == "OPTIONS") {
        finish(req, 204, cors, "", nullptr);
        return;
    }
    // A marker without the key: page code that bypassed the script (its body stays unread).
    if (auto marker = find_header(headers, kBodyMarker); marker && !same_key(*marker, body_key_)) {
        finish(req, 400, cors, js_string("request body refused: it was not sent through the application's script"),
               "application/json");
        return;
    }
    Window* caller = nullptr;
    if (!trusted(req, headers, &caller)) {
        finish(req, 403, cors, js_string("commands are served only to the application's own pages"),
               "application/json");
        return;
    }
    std::string path = uri_path(req);
    std::string name = percent_decode(std::string_view(path).substr(path.starts_with("/") ? 1 : 0));
    std::string label = caller->label;
    std::shared_ptr<const PageCounter> page = caller->page;
    uint64_t page_seen = caller->page->value.load();
    read_body(req, headers, body_key_, [this, name = std::move(name), label = std::move(label), page, page_seen, headers,
                                        cors](WebKitURISchemeRequest* r, std::optional<std::string> body) mutable {
        g_object_ref(r);
        Invocation inv;
        inv.command = name;
        inv.webview_label = label;
        inv.page = page;
        inv.page_seen = page_seen;
        auto answer = [r, cors](bool ok, std::string text) {
            run_on_main([r, ok, cors, text = std::move(text)] {
                finish(r, ok ? 200 : 400, cors, text, "application/json");
                g_object_unref(r);
            });
        };
        inv.responder = Responder([answer](bool ok, nlohmann::json value) { answer(ok, js_value(value)); },
                                  [answer](std::string text) { answer(true, std::move(text)); });
        if (!body) {
            inv.responder.reject("request body could not be read");
            return;
        }
        auto ct = find_header(headers, "content-type");
        if (ct && ct->starts_with("application/json")) {
            auto parsed = parse_payload(*body, inv.repeated_members);
            if (!parsed) {
                inv.responder.reject(parsed.error());
                return;
            }
            inv.payload = std::move(*parsed);
        } else {
            inv.raw_body = std::move(*body);
        }
        inv.headers = std::move(headers);
        dispatch_(std::move(inv));
    });
}

}  // namespace host
