/*
 * Opens or reuses a labelled window for a web URL and hands links that ask for a new window to the
 * system's opener. cmd_open_app_window checks the URL and sizes first, then does the window work
 * in one task posted to the main thread, which resolves or rejects the call at each of its ends.
 * The label depends only on the kind, so a second call for the same kind loads into the existing
 * window. Links from a page created here come back through app_window_new_window.
 */
#include "desktop/app_windows.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "desktop/web_client.hpp"
#include "desktop/opener.hpp"
#include "desktop/web_url.hpp"
#include "host/link_open_script.hpp"
#include "host/runtime.hpp"

namespace desktop {
namespace {

constexpr std::string_view kTarget = common::log_target::kMisc;
constexpr double kMinExtent = 200, kMaxExtent = 10000;

using Url = std::unique_ptr<CURLU, void (*)(CURLU*)>;

Url new_url() { return Url(curl_url(), curl_url_cleanup); }

std::string get_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// Empty when the parser refuses the text, which app_window_new_window then treats like any other
// non-web scheme.
std::string scheme_of(const std::string& url) {
    Url u = new_url();
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    return get_part(u.get(), CURLUPART_SCHEME);
}

std::optional<double> number_arg(const nlohmann::json& args, const char* key) {
    // contains() has to come first: operator[] on a const json needs the key to exist. A value of
    // another type, such as the string "800", counts as not given, so the caller's default
    // applies.
    if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
    return args[key].get<double>();
}

}  // namespace

std::string app_window_label(std::string_view kind) {
    std::string label = "app-window-";
    // Kinds that differ only in dropped characters share one window: "a-b" and "ab" both give
    // "app-window-ab".
    for (char ch : kind)
        if (g_ascii_isalnum(ch)) label.push_back(ch);
    return label;
}

double app_window_extent(std::optional<double> given, double fallback) {
    if (!given) return fallback;
    // std::clamp would let NaN through, as every comparison with it is false, so NaN is replaced
    // by the minimum first.
    return std::clamp(std::isnan(*given) ? kMinExtent : *given, kMinExtent, kMaxExtent);
}

double app_window_scale_for(const std::optional<host::WorkArea>& area, double width, double height) {
    if (!area) return 1;
    // Leaves 40 units of width and 80 of height free. For 1200 by 860 in an area of 1000 by 700
    // this is min(960 / 1200, 620 / 860), about 0.72. The divisors are at least 200 when they come
    // from app_window_extent.
    double s = std::min((area->width - 40) / width, (area->height - 80) / height);
    return std::clamp(s, 0.25, 1.0);
}

std::expected<std::string, std::string> parse_app_window_url(const std::string& text) {
    std::string prepared = web_url_text(text);
    std::string scheme = leading_scheme(prepared);
    bool web = scheme == "http" || scheme == "https";
    auto written = written_url(prepared);
    if (!written) {
        // An address of another kind ("javascript:", "mailto:") is still an address, just not a web one.
        if (!scheme.empty() && !web)
            return std::unexpected(fmt::format("openAppWindow: not a web URL: {}{}", scheme, prepared.substr(scheme.size())));
        return std::unexpected(fmt::format("openAppWindow: {}", written.error()));
    }
    if (!web) return std::unexpected(fmt::format("openAppWindow: not a web URL: {}", *written));
    return *written;
}

std::string form_encode(std::string_view value) {
    std::string out;
    for (unsigned char ch : value) {
        // Works on bytes, so a non-ASCII character becomes one escape for each of its UTF-8 bytes:
        // "a b/é" gives "a+b%2F%C3%A9".
        if (g_ascii_isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') out.push_back(static_cast<char>(ch));
        else if (ch == ' ') out.push_back('+');
        else out += fmt::format("%{:02X}", ch);
    }
    return out;
}

std::expected<std::string, std::string> frame_page_url(const std::string& main_url, const std::string& target) {
    Url u = new_url();
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, main_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // A relative URL set on a handle that already holds one is resolved against it: the path
    // "/app/index.html" becomes "/app/components/web/frame.html".
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, "components/web/frame.html", CURLU_NON_SUPPORT_SCHEME);
    // nullptr clears a part. A fragment left here would swallow the "?url=" appended below, and a
    // query would leave two question marks.
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    // The query is appended as written: the parser would turn its escapes to lower case.
    return get_part(u.get(), CURLUPART_URL) + "?url=" + form_encode(target);
}

void app_window_new_window(host::App& app, const std::string& url, bool user_gesture) {
    if (!user_gesture) {
        common::log::debug(kTarget, "app window: not opening {}: no user gesture", url_for_log(url));
        return;
    }
    std::string scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https") {
        common::log::warn(kTarget, "app window: not opening {}", url_for_log(url));
        return;
    }
    // The handler runs on the main thread; the launcher is started and watched elsewhere.
    app.runtime().spawn_blocking([url] {
        // The page that asked gets no answer, so a failure is only logged.
        if (auto opened = open_detached(url); !opened)
            common::log::warn(kTarget, "app window: cannot open {}: {}", url_for_log(url), opened.error());
    });
}

void cmd_open_app_window(const std::shared_ptr<host::CommandCall>& call) {
    auto parsed = parse_app_window_url(call->text("url"));
    if (!parsed) return call->reject(parsed.error());
    // get<bool>() throws on another type, so the type is tested first; a missing or non-boolean
    // value means false.
    bool frame = call->args.contains("frame") && call->args["frame"].is_boolean() && call->args["frame"].get<bool>();
    double width = app_window_extent(number_arg(call->args, "width"), 1200);
    double height = app_window_extent(number_arg(call->args, "height"), 860);
    std::string label = app_window_label(call->text("kind"));
    // Every window operation happens on the main thread; the answer goes back from there.
    host::post_to_main([call, target = *parsed, frame, width, height, label] {
        host::App& app = call->app;
        std::string url = target;
        if (frame) {
            // The frame page's address is derived from the main window's own URL, so this mode
            // cannot work without that window.
            if (!app.window("main")) return call->reject("openAppWindow: no main window");
            auto main_url = app.view_url("main");
            if (!main_url) return call->reject(main_url.error());
            auto wrapped = frame_page_url(*main_url, target);
            if (!wrapped) return call->reject(wrapped.error());
            url = *wrapped;
        }
        // Prefers the screen that shows the main window; the primary one is used when there is no
        // main window or its area is unknown.
        auto area = app.window("main") ? app.monitor_work_area("main") : std::nullopt;
        if (!area) area = app.primary_work_area();
        double s = app_window_scale_for(area, width, height);
        // Window size and page zoom take the same factor, so the page keeps about the layout width
        // that was asked for: 1200 at 0.8 is a window of 960 with zoom 0.8.
        int w = static_cast<int>(std::lround(width * s)), h = static_cast<int>(std::lround(height * s));
        // An earlier call may have left this window at a smaller zoom, so the zoom is set here
        // even when s is 1. Title, scripts and handler stay as they were at creation.
        if (app.window(label)) {
            (void)app.unminimize(label);
            (void)app.set_inner_size(label, w, h);
            (void)app.set_zoom(label, s);
            // The steps before this are best effort; a failed load or present rejects the call.
            if (auto ok = app.load_url(label, url); !ok) return call->reject(ok.error());
            if (auto ok = app.present(label); !ok) return call->reject(ok.error());
            return call->resolve(nullptr);
        }
        host::WindowConfig wc;
        wc.label = label;
        wc.url = url;
        wc.title = call->text("title");
        wc.width = w;
        wc.height = h;
        wc.app_interface = false;
        wc.init_scripts = {host::link_open_script()};
        // `app` is held by reference, so it must outlive the window that keeps this handler.
        wc.on_new_window = [&app](const std::string& u, bool gesture) { app_window_new_window(app, u, gesture); };
        if (!app.create_window(wc)) return call->reject(fmt::format("app window: a window labelled {} exists", label));
        if (s < 1) (void)app.set_zoom(label, s);
        call->resolve(nullptr);
    });
}

}  // namespace desktop
