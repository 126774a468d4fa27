// Window operations of the host on real web views under a private Xvfb.
#include <gtest/gtest.h>

#include <glib.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "host/app.hpp"
#include "host/main_call.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

namespace {

// A page with an unnamed same-origin frame; it reports through its title.
constexpr const char* kPage =
    "data:text/html,<iframe srcdoc='<p>f</p>'></iframe><div style='position:fixed;left:0;top:0;width:300px;height:300px'></div>"
    "<script>onload=()=>{document.title=(window.__mark||'none')+'/'+(frames[0].__mark||'none')}</script>";


}  // namespace

TEST(HostWindows, ScriptsHandlersSizesZoomAndMainCalls) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    auto tmp = std::filesystem::temp_directory_path() / ("qm-host-win-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.c_str(), 1);

    host::App app(host::AppConfig{});
    std::vector<std::string> new_windows, navigations;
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
            js("window.open('http://127.0.0.1:9/opened', '_blank')");
            return true;
        },
        [&] { return new_windows.size() >= 1; },
        [&] {
            // A real pointer click whose handler opens a window, as the link-open script does.
            js("addEventListener('click', e => { e.preventDefault(); window.open('http://127.0.0.1:9/viaclick', '_blank'); }, true)");
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view()));
            int ox = 0, oy = 0;
            gdk_window_get_origin(gw, &ox, &oy);
            Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
            XTestFakeMotionEvent(d, -1, ox + 50, oy + 50, 0);
            XTestFakeButtonEvent(d, 1, True, 0);
            XTestFakeButtonEvent(d, 1, False, 0);
            XFlush(d);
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
        wc.app_interface = false;
        wc.init_scripts = {"window.__mark = 'top';"};
        wc.on_new_window = [&](const std::string& url) { new_windows.push_back(url); };
        wc.on_navigation = [&](const std::string& url) {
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
    // window.open reaches the handler once and makes no window.
    EXPECT_EQ(new_windows, (std::vector<std::string>{"http://127.0.0.1:9/opened", "http://127.0.0.1:9/viaclick"}));
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations.front(), kPage);
    EXPECT_EQ(navigations.back(), "data:text/html,<title>two</title>");
    std::filesystem::remove_all(tmp);
}
