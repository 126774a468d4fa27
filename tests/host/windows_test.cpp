// Window operations of the host on real web views under a private Xvfb.
#include <gtest/gtest.h>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "host/app.hpp"
#include "host/main_call.hpp"
#include "support/ui_steps.hpp"
#include "support/files.hpp"
#include "support/map_files.hpp"
#include "support/xclick.hpp"
#include "support/xvfb.hpp"

namespace {

// A page with an unnamed same-origin frame; it reports through its title.
constexpr const char* kPage =
    "data:text/html,<iframe srcdoc='<p>f</p>'></iframe><div style='position:fixed;left:0;top:0;width:300px;height:300px'></div>"
    "<script>onload=()=>{document.title=(window.__mark||'none')+'/'+(frames[0].__mark||'none')}</script>";


}  // namespace

TEST(HostWindows, OpeningSizeFitsTheWorkArea) {
    struct Case {
        int width, height, min_width;
        bool framed;
        host::WorkArea area;
        std::pair<int, int> want;
    };
    const Case cases[] = {
        {1343, 972, 520, true, {0, 0, 1920, 1080, 1}, {1343, 972}},    // fits: unchanged
        {1343, 972, 520, false, {0, 0, 1280, 800, 1}, {1280, 800}},    // no frame: the whole work area
        {1343, 972, 520, true, {0, 27, 1280, 773, 1}, {1264, 725}},    // a panel and the frame taken off
        {1343, 972, 520, true, {0, 0, 400, 300, 1}, {520, 252}},       // the minimum width stays
        {1343, 972, 520, true, {0, 0, 0, 0, 1}, {1343, 972}},          // unknown work area: as configured
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::fit_to_work_area(c.width, c.height, c.min_width, c.framed, c.area), c.want)
            << c.area.width << "x" << c.area.height << " framed=" << c.framed;
}

TEST(HostWindows, ScriptsHandlersSizesZoomAndMainCalls) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp_dir("qm-host-win");
    const auto& tmp = tmp_dir.path;
    std::filesystem::create_directories(tmp);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.c_str(), 1);

    host::App app(host::AppConfig{});
    std::vector<std::string> new_windows, navigations;
    std::vector<bool> new_window_gestures;
    std::string main_call_url;
    test_support::UiSteps s;
    auto view = [&] { return app.window("w")->view; };
    auto js = [&](const char* code) {
        webkit_web_view_evaluate_javascript(view(), code, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    s.steps = {
        [&] { return webkit_web_view_get_title(view()) && std::string(webkit_web_view_get_title(view())) != ""; },
        [&] {
            EXPECT_STREQ(webkit_web_view_get_title(view()), "top/none");   // main frame only
            // Asked for more than the 1280 x 800 screen, the window opens fitted to it (no window manager here).
            EXPECT_EQ(app.inner_size("w").value_or(std::pair{0, 0}), (std::pair{1280, 800}));
            js("window.open('http://127.0.0.1:9/opened', '_blank')");
            return true;
        },
        [&] { return new_windows.size() >= 1; },
        [&] {
            // A real pointer click whose handler opens a window, as the link-open script does.
            js("addEventListener('click', e => { e.preventDefault(); window.open('http://127.0.0.1:9/viaclick', '_blank'); }, true)");
            test_support::xtest_click(view(), 50);
            return true;
        },
        [&] { return new_windows.size() >= 2; },
        [&] {
            EXPECT_EQ(app.window_labels(), std::vector<std::string>{"w"});
            EXPECT_TRUE(app.set_inner_size("w", 500, 400));
            EXPECT_TRUE(app.set_zoom("w", 0.5));
            EXPECT_TRUE(app.unminimize("w"));
            EXPECT_TRUE(app.present("w"));
            auto area = app.monitor_work_area("w");
            EXPECT_TRUE(area && area->width == 1280 && area->height == 800 && area->scale == 1);
            EXPECT_TRUE(app.primary_work_area());
            EXPECT_EQ(app.set_zoom("nope", 1).error(), "window not found: nope");
            EXPECT_FALSE(app.monitor_work_area("nope"));
            app.runtime().io().post([&] {
                asio::co_spawn(
                    app.runtime().io(),
                    [&]() -> asio::awaitable<void> {
                        auto view_url = [&] { return app.view_url("w"); };
                        auto url = co_await host::on_main(view_url);
                        main_call_url = url ? *url : "error: " + url.error();
                    },
                    asio::detached);
            });
            return true;
        },
        [&] { return !main_call_url.empty() && app.inner_size("w") == std::pair{500, 400}; },
        [&] {
            EXPECT_EQ(main_call_url, kPage);
            EXPECT_DOUBLE_EQ(app.zoom("w").value(), 0.5);
            EXPECT_TRUE(app.load_url("w", "data:text/html,<title>two</title>"));
            return true;
        },
        [&] { return navigations.back() == "data:text/html,<title>two</title>"; },
        [&] { return app.view_url("w").value_or("") == "data:text/html,<title>two</title>"; },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig wc;
        wc.label = "w";
        wc.url = kPage;
        wc.width = 1343;
        wc.height = 972;
        wc.min_width = 320;
        wc.app_interface = false;
        wc.init_scripts = {"window.__mark = 'top';"};
        wc.on_new_window = [&](const std::string& url, bool gesture) {
            new_windows.push_back(url);
            new_window_gestures.push_back(gesture);
        };
        wc.on_navigation = [&](const std::string& url, bool) {
            navigations.push_back(url);
            return true;
        };
        a.create_window(wc);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at;
    // window.open reaches the handler once and makes no window; a click's request carries a user gesture.
    EXPECT_EQ(new_windows, (std::vector<std::string>{"http://127.0.0.1:9/opened", "http://127.0.0.1:9/viaclick"}));
    ASSERT_EQ(new_window_gestures.size(), 2u);
    EXPECT_TRUE(new_window_gestures[1]);
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations.front(), kPage);
    EXPECT_EQ(navigations.back(), "data:text/html,<title>two</title>");
    std::filesystem::remove_all(tmp);
}

// A window without the app interface: its pages cannot bring one of our schemes into the window, a frame or a
// popup, and have no script access to the clipboard, while our page in a window with the interface keeps it.
TEST(HostWindows, OutsideWindowsKeepOffOurSchemesAndTheClipboard) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    auto tmp = std::filesystem::temp_directory_path() / ("qm-host-outside-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.c_str(), 1);

    host::AppConfig config;
    config.assets = std::make_shared<test_support::MapFiles>(
        std::map<std::string, std::string>{{"/own.html", "<title>own</title>"}});
    host::App app(std::move(config));
    int calls_served = 0;
    app.register_sync_scheme("vyr", [&](const host::SchemeRequest&) {
        ++calls_served;
        return host::SchemeResponse{200, {}, "served"};
    });
    std::vector<std::string> seen;   // every address that reached the outside window's handlers
    std::optional<bool> scripted_gesture;
    test_support::UiSteps s;
    auto title = [&](const char* label) {
        const char* t = webkit_web_view_get_title(app.window(label)->view);
        return std::string(t ? t : "");
    };
    auto js = [&](const char* label, const char* code) {
        webkit_web_view_evaluate_javascript(app.window(label)->view, code, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    };
    // Paste into a field, read and write through the asynchronous interface (a pending read counts as no
    // text), then copy a selection; the outcome goes into the title. Scripts the host evaluates count as user
    // gestures, which last a second: the page's own timer runs the attempts after that, as a page's script.
    constexpr const char* kClipboard = R"JS(setTimeout(async () => {
      const t = document.body.appendChild(document.createElement('textarea'));
      t.focus();
      const pasted = document.execCommand('paste') + ' ' + JSON.stringify(t.value);
      const within = (p) => Promise.race([p, new Promise((r) => setTimeout(() => r('pending'), 1500))]);
      let read, written;
      try { read = await within(navigator.clipboard.readText()); } catch (e) { read = 'rejected'; }
      try { written = await within(navigator.clipboard.writeText('FROM-PAGE').then(() => 'written')); }
      catch (e) { written = 'rejected'; }
      t.value = 'COPIED'; t.select();
      const copied = document.execCommand('copy');
      document.title = 'clip ' + pasted + ' ' + read + ' ' + written + ' ' + copied;
    }, 1500))JS";
    GtkClipboard* clipboard = nullptr;
    auto clipboard_text = [&] {
        gchar* t = gtk_clipboard_wait_for_text(clipboard);
        std::string out = t ? t : "";
        g_free(t);
        return out;
    };
    s.steps = {
        [&] { return title("out") == "outside" && title("own") == "own"; },
        [&] {
            // The page's own timer, once the evaluating call's gesture has lapsed, goes to an outside address.
            js("out", "setTimeout(() => { location.href = 'http://127.0.0.1:40000/s'; }, 1500)");
            return true;
        },
        [&] { return scripted_gesture.has_value(); },
        [&] {
            clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, "USER-COPY", -1);
            // Frames, a popup and, a moment later, the window itself try our schemes; a frame of a plain
            // address shows that the attempts before it were decided.
            js("out", R"JS(
              for (const u of ['app://localhost/index.html', 'ipc://localhost/plugin:app|version', 'asset://localhost/k/etc',
                               'vyr://localhost/call', 'data:text/html,<title>frame</title>']) {
                const f = document.createElement('iframe'); f.src = u; document.body.appendChild(f);
              }
              window.open('app://localhost/index.html');
              setTimeout(() => { location.href = 'vyr://localhost/call'; }, 100);
              setTimeout(() => { location.href = 'app://localhost/index.html'; }, 200);
              setTimeout(() => { const f = document.createElement('iframe'); f.src = 'data:text/html,<title>late</title>';
                                 document.body.appendChild(f); }, 1000);
            )JS");
            return true;
        },
        [&] { return std::find(seen.begin(), seen.end(), "data:text/html,<title>late</title>") != seen.end(); },
        [&] {
            EXPECT_EQ(app.view_url("out").value_or(""), "data:text/html,<title>outside</title>");
            js("out", kClipboard);
            return true;
        },
        [&] { return title("out").starts_with("clip "); },
        [&] {
            EXPECT_EQ(title("out"), "clip false \"\" rejected rejected false");
            EXPECT_EQ(clipboard_text(), "USER-COPY");
            js("own", kClipboard);
            return true;
        },
        [&] { return title("own").starts_with("clip "); },
        [&] {
            EXPECT_TRUE(title("own").starts_with("clip true \"USER-COPY\"")) << title("own");
            EXPECT_EQ(clipboard_text(), "COPIED");
            return true;
        },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig wc;
        wc.label = "out";
        wc.url = "data:text/html,<title>outside</title>";
        wc.app_interface = false;
        wc.on_new_window = [&](const std::string& url, bool) { seen.push_back(url); };
        // An outside address is refused, as the configurator does.
        wc.on_navigation = [&](const std::string& url, bool gesture) {
            seen.push_back(url);
            if (url != "http://127.0.0.1:40000/s") return true;
            scripted_gesture = gesture;
            return false;
        };
        a.create_window(wc);
        host::WindowConfig own;
        own.label = "own";
        own.url = "own.html";
        a.create_window(own);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at;
    for (const auto& url : seen)
        for (const char* scheme : {"app:", "ipc:", "asset:", "vyr:"}) EXPECT_FALSE(url.starts_with(scheme)) << url;
    EXPECT_EQ(calls_served, 0);
    EXPECT_EQ(scripted_gesture, false);
    std::filesystem::remove_all(tmp);
}
