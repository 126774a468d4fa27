#include "host/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "host/acl.hpp"
#include "host/asset_lookup.hpp"
#include "host/init_script.hpp"
#include "host/plugin_commands.hpp"
#include "host/request_keys.hpp"
#include "host/x_errors.hpp"

namespace host {
namespace {

constexpr std::string_view kTarget = "quorvel_manager_lib::host";
constexpr std::size_t kMaxBody = 512u << 20;  // a project text can be large; nothing larger is read
App* g_app = nullptr;

std::string js_string(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string js_value(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_own_page_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == kAppOrigin || u.starts_with(std::string(kAppOrigin) + "/");
}

Headers request_headers(WebKitURISchemeRequest* req) {
    Headers out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (!h) return out;
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
            std::string n(name);
            for (auto& c : n) c = static_cast<char>(g_ascii_tolower(c));
            static_cast<Headers*>(data)->emplace_back(std::move(n), value);
        },
        &out);
    return out;
}

void finish(WebKitURISchemeRequest* req, int status, const Headers& headers, const std::string& body,
            const char* content_type) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool has_type = false;
    for (const auto& [k, v] : headers) {
        soup_message_headers_append(h, k.c_str(), v.c_str());
        if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) {
            has_type = true;
            webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        }
    }
    if (content_type && !has_type) {
        soup_message_headers_append(h, "Content-Type", content_type);
        webkit_uri_scheme_response_set_content_type(resp, content_type);
    }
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

// Reads a request body asynchronously, 64 KiB at a time.
struct BodyRead {
    WebKitURISchemeRequest* req;
    GInputStream* stream;
    std::string data;
    std::function<void(WebKitURISchemeRequest*, std::optional<std::string>)> done;
};

void read_more(BodyRead* b);

void on_body_chunk(GObject* src, GAsyncResult* res, gpointer p) {
    auto* b = static_cast<BodyRead*>(p);
    GError* err = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
    std::optional<std::string> result;
    bool more = false;
    if (!bytes) {
        common::log::warn(kTarget, "request body read failed: {}", err ? err->message : "?");
        if (err) g_error_free(err);
    } else {
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        if (n == 0) {
            result = std::move(b->data);
        } else if (b->data.size() + n > kMaxBody) {
            common::log::warn(kTarget, "request body over {} bytes refused", kMaxBody);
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
    b->done(b->req, std::move(result));
    g_object_unref(b->req);
    delete b;
}

void read_more(BodyRead* b) {
    g_input_stream_read_bytes_async(b->stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, b);
}

// Reads the body of a request marked with the body key; any other (or one without a body) answers the empty
// text. Only the injected script holds the key, and it marks only bodies it has turned into plain bytes: the
// body of a request from page code that bypassed it (a frame without the script, a worker) may be a Blob,
// and reading that crashes WebKit.
void read_body(WebKitURISchemeRequest* req, const Headers& headers, std::string_view body_key,
               std::function<void(WebKitURISchemeRequest*, std::optional<std::string>)> done) {
    auto marker = find_header(headers, kBodyMarker);
    bool proven = marker && same_key(*marker, body_key);
    GInputStream* stream = proven ? webkit_uri_scheme_request_get_http_body(req) : nullptr;
    if (!stream) {
        done(req, std::string());
        return;
    }
    g_object_ref(req);
    read_more(new BodyRead{req, stream, {}, std::move(done)});
}

std::string uri_path(WebKitURISchemeRequest* req) {
    const char* p = webkit_uri_scheme_request_get_path(req);
    return p ? p : "";
}

// The injected script's link opener: web, mail and phone addresses only, in the desktop's default handler.
constexpr std::string_view kOpenLinkCommand = "__qm_open_link";

void open_link(const Invocation& inv) {
    const auto& p = inv.payload;
    std::string url = p.is_object() && p.contains("url") && p["url"].is_string() ? p["url"].get<std::string>() : "";
    char* scheme = g_uri_parse_scheme(url.c_str());
    std::string sch = scheme ? scheme : "";
    g_free(scheme);
    for (auto& c : sch) c = static_cast<char>(g_ascii_tolower(c));
    if (sch != "http" && sch != "https" && sch != "mailto" && sch != "tel") {
        inv.responder.reject("only web, mail and phone addresses are opened");
        return;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string msg = err ? err->message : "failed";
        if (err) g_error_free(err);
        inv.responder.reject("open link: " + msg);
        return;
    }
    inv.responder.resolve(nullptr);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) {
            out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<uint64_t> parse_channel_ref(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!std::string_view(s).starts_with(prefix) || s.size() == prefix.size() || s.size() > prefix.size() + 19)
        return std::nullopt;
    uint64_t id = 0;
    for (std::size_t i = prefix.size(); i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        id = id * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return id;
}

Channel::Channel(std::string webview_label, uint64_t id, std::shared_ptr<const PageCounter> page, uint64_t page_seen)
    : label_(std::move(webview_label)), id_(id), page_(std::move(page)), page_seen_(page_seen) {}

bool Channel::page_current() const { return !page_ || page_->value.load() == page_seen_; }

void Channel::send(const nlohmann::json& message) const { send_text(js_value(message)); }

bool Channel::send_text(std::string json_text) const {
    App* app = App::instance();
    if (!app || !page_current()) return false;
    // The text is a JSON value, which is also a JavaScript expression; the page gets it parsed, members in
    // the order the sender wrote them.
    std::string script = "window.__QM__&&window.__QM__._channel(" + std::to_string(id_) + "," + json_text + ")";
    post_to_main([app, self = *this, script = std::move(script)] {
        if (self.page_current()) app->evaluate(self.label_, script);
    });
    return true;
}

struct App::Impl {
    App& app;
    WebKitWebContext* context = nullptr;
    WebKitUserScript* app_script = nullptr;   // the app's script interface, our origin only
    GMainLoop* loop = nullptr;
    bool exiting = false;
    // Only the injected script knows these: local-file addresses carry the first, bodies it turned into
    // bytes the second. New in every process.
    const std::string file_key = random_key();
    const std::string body_key = random_key();

    explicit Impl(App& a) : app(a) {}
    ~Impl() {
        if (app_script) webkit_user_script_unref(app_script);
    }

    Window* window_of(WebKitWebView* view) {
        for (auto& [label, w] : app.windows_)
            if (w->view == view) return w.get();
        return nullptr;
    }

    // The requesting view is one of ours, shows a page of our origin, and the Origin header names it.
    bool trusted(WebKitURISchemeRequest* req, const Headers& headers, Window** out) {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
        Window* w = view ? window_of(view) : nullptr;
        if (out) *out = w;
        if (!w || !is_own_page_uri(webkit_web_view_get_uri(view))) return false;
        auto origin = find_header(headers, "origin");
        return origin && *origin == kAppOrigin;
    }

    static void on_page(WebKitURISchemeRequest* req, gpointer self) {
        static_cast<Impl*>(self)->serve_page(req);
    }
    static void on_ipc(WebKitURISchemeRequest* req, gpointer self) { static_cast<Impl*>(self)->serve_ipc(req); }
    static void on_local_file(WebKitURISchemeRequest* req, gpointer self) {
        static_cast<Impl*>(self)->serve_local_file(req);
    }
    static void on_sync(WebKitURISchemeRequest* req, gpointer self) { static_cast<Impl*>(self)->serve_sync(req); }

    void serve_page(WebKitURISchemeRequest* req) {
        std::string path = uri_path(req);
        g_object_ref(req);
        // Decompression runs on the blocking pool; the answer goes back to the main thread.
        app.runtime().spawn_blocking([this, req, path = std::move(path)] {
            std::optional<Asset> found;
            if (app.config_.assets) found = lookup_asset(*app.config_.assets, path);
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

    // Local files are shown to our own pages only. WebKit does not say which frame asks, and a foreign frame
    // in our view looks like our page here: the address must carry the file key, which only our pages get
    // (from convertFileSrc), and the Origin and Referer headers, where sent, must name our origin.
    void serve_local_file(WebKitURISchemeRequest* req) {
        Headers headers = request_headers(req);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
        std::optional<std::string> path = local_file_path(uri_path(req), file_key);
        if (!view || !window_of(view) || !is_own_page_uri(webkit_web_view_get_uri(view)) || !path ||
            !from_own_origin(headers)) {
            finish(req, 403, {}, "forbidden", "text/plain");
            return;
        }
        const char* decoded = path->c_str();
        GFile* file = g_file_new_for_path(decoded);
        GError* err = nullptr;
        GFileInputStream* in = g_file_read(file, nullptr, &err);
        if (!in) {
            common::log::debug(kTarget, "asset: cannot read {}: {}", decoded, err ? err->message : "?");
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
            // A local document shown in a frame has the key in its own address: it runs without scripts, in
            // an origin of its own.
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

    void serve_sync(WebKitURISchemeRequest* req) {
        Headers headers = request_headers(req);
        SchemeRequest sreq;
        sreq.method = webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req) : "GET";
        sreq.uri = webkit_uri_scheme_request_get_uri(req) ? webkit_uri_scheme_request_get_uri(req) : "";
        Window* w = nullptr;
        sreq.trusted = trusted(req, headers, &w);
        sreq.webview_label = w ? w->label : "";
        std::string scheme = webkit_uri_scheme_request_get_scheme(req);
        sreq.headers = std::move(headers);
        auto handler = app.schemes_.find(scheme);
        if (handler == app.schemes_.end()) {
            finish(req, 404, {}, "", "text/plain");
            return;
        }
        // Only trusted requests have their (marked) body read.
        Headers hcopy = sreq.trusted ? sreq.headers : Headers{};
        read_body(req, hcopy, body_key, [fn = handler->second, sreq = std::move(sreq)](WebKitURISchemeRequest* r,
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

    void serve_ipc(WebKitURISchemeRequest* req) {
        Headers headers = request_headers(req);
        const char* method = webkit_uri_scheme_request_get_http_method(req);
        Headers cors = cors_headers();
        if (method && std::string_view(method) == "OPTIONS") {
            finish(req, 204, cors, "", nullptr);
            return;
        }
        Window* caller = nullptr;
        if (!trusted(req, headers, &caller)) {
            finish(req, 403, cors, js_string("commands are served only to the application's own pages"),
                   "application/json");
            return;
        }
        // A marker without the key: page code that bypassed the script (its body stays unread).
        if (auto marker = find_header(headers, kBodyMarker); marker && !same_key(*marker, body_key)) {
            finish(req, 400, cors, js_string("request body refused: it was not sent through the application's script"),
                   "application/json");
            return;
        }
        std::string path = uri_path(req);
        std::string name = percent_decode(std::string_view(path).substr(path.starts_with("/") ? 1 : 0));
        std::string label = caller->label;
        std::shared_ptr<const PageCounter> page = caller->page;
        uint64_t page_seen = caller->page->value.load();
        read_body(req, headers, body_key, [this, name = std::move(name), label = std::move(label), page, page_seen, headers,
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
            dispatch(std::move(inv));
        });
    }

    void dispatch(Invocation&& inv) {
        if (inv.command == kOpenLinkCommand) {
            open_link(inv);
            return;
        }
        if (inv.command.starts_with("plugin:")) {
            Window* w = app.window(inv.webview_label);
            auto ok = check_plugin_command(inv.command, inv.webview_label, w != nullptr);
            if (!ok) {
                inv.responder.reject(ok.error());
                return;
            }
            run_plugin_command(app, w, std::move(inv));
            return;
        }
        std::string name = inv.command;
        Responder responder = inv.responder;
        bool handled = false;
        if (app.command_) {
            try {
                handled = app.command_(std::move(inv));
            } catch (const std::exception& e) {
                responder.reject(std::string(e.what()));
                return;
            }
        }
        if (!handled) responder.reject("Command " + name + " not found");
    }

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* impl = static_cast<Impl*>(self);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        Window* w = impl->window_of(view);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No window is made for a page; the window's handler decides what happens to the address.
            if (uri && w && w->on_new_window) w->on_new_window(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!uri) return FALSE;
        std::string url(uri);
        bool allowed = true;
        for (auto& p : impl->app.plugins_)
            if (p.on_navigation && !p.on_navigation(url)) allowed = false;
        if (allowed && w && w->on_navigation && !w->on_navigation(url)) allowed = false;
        if (!allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // window.open reaches this signal rather than the policy decision; it is refused the same way.
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
        Window* w = static_cast<Impl*>(self)->window_of(view);
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && w && w->on_new_window) w->on_new_window(uri);
        return nullptr;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        for (auto& [label, w] : impl->app.windows_) {
            if (GTK_WIDGET(w->gtk) != widget) continue;
            WindowEvent ev{WindowEventKind::close_requested};
            if (impl->app.window_event_) impl->app.window_event_(*w, ev);
            return ev.prevented ? TRUE : FALSE;
        }
        return FALSE;
    }

    // A committed load replaces the page: channels of the previous page stop delivering.
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        if (Window* w = static_cast<Impl*>(self)->window_of(view)) w->page->value.fetch_add(1);
    }

    static void on_destroy(GtkWidget* widget, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto& windows = impl->app.windows_;
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            if (GTK_WIDGET(it->second->gtk) != widget) continue;
            WindowEvent ev{WindowEventKind::destroyed};
            if (impl->app.window_event_) impl->app.window_event_(*it->second, ev);
            it->second->page->value.store(PageCounter::kGone);
            windows.erase(it);
            break;
        }
        // The application ends when its last window is gone.
        if (windows.empty() && !impl->exiting) impl->app.exit(0);
    }

    static gboolean on_first_turn(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        App& app = impl->app;
        for (const auto& wc : app.config_.windows) app.create_window(wc);
        if (app.setup_) {
            auto r = app.setup_(app);
            if (!r) {
                common::log::error(kTarget, "Failed to setup app: {}", r.error());
                std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
                std::fflush(stderr);
                _exit(101);
            }
        }
        return G_SOURCE_REMOVE;
    }
};

App::App(AppConfig config) : config_(std::move(config)) {
    g_app = this;
    impl_ = std::make_unique<Impl>(*this);
}

App::~App() {
    if (g_app == this) g_app = nullptr;
}

App* App::instance() { return g_app; }

void App::add_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

void App::register_sync_scheme(std::string scheme, SchemeFn fn) { schemes_[std::move(scheme)] = std::move(fn); }

Window* App::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

Window* App::create_window(const WindowConfig& wc) {
    if (window(wc.label)) return nullptr;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), toolkit_text(wc.title).c_str());
    // A window larger than the screen's free area would open with its edges off screen.
    auto [width, height] = std::pair{wc.width, wc.height};
    if (auto area = width > 0 && height > 0 ? primary_work_area() : std::nullopt)
        std::tie(width, height) =
            fit_to_work_area(width, height, wc.min_width, wc.decorations && window_manager_running(), *area);
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
    if (wc.min_width > 0) {
        GdkGeometry geo{};
        geo.min_width = wc.min_width;
        geo.min_height = 0;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    // Each window has its own content manager, so one window's scripts never reach another's pages.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (wc.app_interface && impl_->app_script) webkit_user_content_manager_add_script(content, impl_->app_script);
    for (const auto& src : wc.init_scripts) {
        WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, us);
        webkit_user_script_unref(us);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0, wc.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
    g_signal_connect(view, "create", G_CALLBACK(Impl::on_create), impl_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
    g_signal_connect(win, "destroy", G_CALLBACK(Impl::on_destroy), impl_.get());

    auto w = std::make_unique<Window>();
    w->label = wc.label;
    w->gtk = GTK_WINDOW(win);
    w->view = view;
    w->on_navigation = wc.on_navigation;
    w->on_new_window = wc.on_new_window;
    Window* raw = w.get();
    windows_.emplace(wc.label, std::move(w));
    for (auto& p : plugins_)
        if (p.on_webview_ready) p.on_webview_ready(*raw);

    // An address with a scheme is loaded as it is; anything else is a page of ours.
    std::string url = g_uri_peek_scheme(wc.url.c_str()) ? wc.url : std::string(kAppOrigin) + "/" + wc.url;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(win);
    return raw;
}

void App::evaluate(std::string_view label, const std::string& script) {
    Window* w = window(label);
    if (!w || !is_own_page_uri(webkit_web_view_get_uri(w->view))) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void App::snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done) {
    Window* w = window(label);
    if (!w) {
        done(false);
        return;
    }
    struct Job {
        std::string path;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            bool ok = surface && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
            if (surface) cairo_surface_destroy(surface);
            job->done(ok);
        },
        new Job{std::move(path), std::move(done)});
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
    std::string script = "window.__QM__&&window.__QM__._event(" + js_string(event) + "," + js_value(payload) + ")";
    post_to_main([this, script = std::move(script)] {
        for (const auto& l : window_labels()) evaluate(l, script);
    });
}

void App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    std::string script = "window.__QM__&&window.__QM__._event(" + js_string(event) + "," + js_value(payload) + ")";
    post_to_main([this, label = std::string(label), script = std::move(script)] { evaluate(label, script); });
}

void App::exit(int code) {
    exit_code_.store(code);
    if (impl_->loop) {
        g_main_loop_quit(impl_->loop);
        return;
    }
    common::log::error(kTarget, "failed to exit: the event loop is not running");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void App::restart() {
    restart_.store(true);
    exit(0);
}

void App::restart_as(std::string program) {
    {
        std::lock_guard lock(restart_mutex_);
        restart_program_ = std::move(program);
    }
    restart();
}

std::expected<int, std::string> App::run() {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    survive_x_errors();
    runtime_ = std::make_unique<Runtime>();

    // The web context must exist before anything creates a JavaScript context.
    impl_->context = webkit_web_context_new();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->context);
    auto secure = [&](const char* scheme) {
        webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    };
    for (const char* s : {"app", "ipc", "asset"}) secure(s);
    webkit_web_context_register_uri_scheme(impl_->context, "app", Impl::on_page, impl_.get(), nullptr);
    webkit_web_context_register_uri_scheme(impl_->context, "ipc", Impl::on_ipc, impl_.get(), nullptr);
    webkit_web_context_register_uri_scheme(impl_->context, "asset", Impl::on_local_file, impl_.get(), nullptr);
    for (auto& [scheme, fn] : schemes_) {
        secure(scheme.c_str());
        webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), Impl::on_sync, impl_.get(), nullptr);
    }

    const std::string origin_pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    std::string script = init_script(impl_->file_key, impl_->body_key);
    impl_->app_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);

    if (!config_.default_icon_rgba.empty()) {
        auto* copy = static_cast<guchar*>(g_memdup2(config_.default_icon_rgba.data(), config_.default_icon_rgba.size()));
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_size, config_.icon_size,
                                                   config_.icon_size * 4, [](guchar* p, gpointer) { g_free(p); }, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    impl_->loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add_full(G_PRIORITY_HIGH, Impl::on_first_turn, impl_.get(), nullptr);
    g_main_loop_run(impl_->loop);
    GMainLoop* loop = impl_->loop;
    impl_->loop = nullptr;
    impl_->exiting = true;
    g_main_loop_unref(loop);

    // Take the windows down so WebKit's helper processes see their views go.
    std::vector<GtkWidget*> widgets;
    for (auto& [label, w] : windows_) widgets.push_back(GTK_WIDGET(w->gtk));
    for (auto* wd : widgets) gtk_widget_destroy(wd);

    if (restart_.load()) {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> args;
        std::string cur;
        for (char c : all) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        std::string program;
        {
            std::lock_guard lock(restart_mutex_);
            program = restart_program_;
        }
        if (program.empty()) program = "/proc/self/exe";
        execv(program.c_str(), argv.data());
        common::log::error(kTarget, "restart failed: {}", std::strerror(errno));
    }
    return exit_code_.load();
}

}  // namespace host
