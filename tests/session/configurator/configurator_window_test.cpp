// Configurator windows on real web views under a private Xvfb, with a scripted board behind the proxy:
// titles and labels, reuse without reload, and where links and new-window requests go.
#include <gtest/gtest.h>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "host/app.hpp"
#include "host/runtime.hpp"
#include "proxy_fixture.hpp"
#include "session/configurator/web_configurator.hpp"
#include "support/ui_steps.hpp"
#include "support/files.hpp"
#include "support/xclick.hpp"
#include "support/xvfb.hpp"

using namespace session;
using namespace proxy_test;

namespace {

const char* const kPage =
    "<html><head><title>board</title></head><body>"
    "<a id='same' target='_blank' href='http://board.lan/other?x=1'>same port, new window</a>"
    "<a id='port' href='http://localhost:8080/x'>another port</a>"
    "<a id='web' href='https://example.com/page'"
    " style='position:fixed;left:0;top:40px;width:300px;height:300px;display:block'>elsewhere</a>"
    "</body></html>";

// A coroutine of its own (not a lambda): its arguments live in its frame. The outcome is written on the
// main thread, where the test's steps read it.
asio::awaitable<void> open_window(host::App& app, std::shared_ptr<WebProxy> proxy, std::uint16_t local, std::string* out) {
    common::Url url = common::parse_url(fmt::format("http://127.0.0.1:{}/", local)).value();
    auto r = co_await configurator_window(app, std::move(proxy), 80, std::move(url), false);
    std::string outcome = r ? "ok" : r.error();
    host::run_on_main([out, outcome] { *out = outcome; });
}

void click(WebKitWebView* view) { test_support::xtest_click(view, 100); }

std::string title_of(host::App& app, const std::string& label) {
    auto* w = app.window(label);
    return w ? std::string(gtk_window_get_title(w->gtk)) : std::string("(no window)");
}

TEST(ConfiguratorWindow, OpensReusesAndRoutesLinks) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp_dir("qm-cfgwin");
    const auto& tmp = tmp_dir.path;
    std::filesystem::create_directories(tmp / "bin");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.c_str(), 1);
    // The system opener records what it was given instead of starting a browser.
    const auto opened = tmp / "opened";
    {
        std::ofstream s(tmp / "bin" / "xdg-open");
        s << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(tmp / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (tmp / "bin").string().append(":").append(old_path).c_str(), 1);

    FakeBoard board;
    board.answer = [](const std::string&) {
        return inline_reply(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n") + kPage);
    };
    host::App app(host::AppConfig{});
    // Made once the application runs (its runtime starts with it).
    std::shared_ptr<WebProxy> proxy;
    std::uint16_t L = 0;
    std::string label;
    std::string result1, result2;
    auto open = [&](std::string* out) {
        app.runtime().co_spawn(open_window(app, proxy, L, out));
    };
    auto urls_seen = [&] {
        std::vector<std::string> urls;
        for (const auto& line : board.seen()) {
            auto at = line.find("'http://127.0.0.1:");
            if (at != std::string::npos) urls.push_back(line.substr(at + 1, line.find('\'', at + 1) - at - 1));
        }
        return urls;
    };
    auto js = [&](const std::string& code) {
        webkit_web_view_evaluate_javascript(app.window(label)->view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    auto loaded = [&](const std::string& wanted) {
        auto* w = app.window(label);
        // The address changes as soon as a load starts (or is redirected), while the old page and its title
        // are still shown: a load counts once it has finished.
        const char* t = w && !webkit_web_view_is_loading(w->view) ? webkit_web_view_get_title(w->view) : nullptr;
        return t && std::string(t) == "board" && app.view_url(label).value_or("") == wanted;
    };
    std::uint16_t L8080 = 0;
    test_support::UiSteps s(std::chrono::seconds(40));
    s.steps = {
        [&] {
            open(&result1);
            return true;
        },
        [&] { return loaded(fmt::format("http://127.0.0.1:{}/", L)); },
        [&] {
            EXPECT_EQ(result1, "ok");
            EXPECT_EQ(title_of(app, label), "Web configurator");
            EXPECT_EQ(urls_seen(), std::vector<std::string>{"http://127.0.0.1:80/"});
            open(&result2);  // the same board port again: brought forward, not reloaded
            return true;
        },
        [&] { return !result2.empty(); },
        [&] {
            EXPECT_EQ(result2, "ok");
            EXPECT_EQ(urls_seen().size(), 1u);
            js("document.getElementById('same').click()");
            return true;
        },
        [&] { return loaded(fmt::format("http://127.0.0.1:{}/other?x=1", L)); },
        [&] {
            EXPECT_EQ(app.window_labels().size(), 1u);
            EXPECT_EQ(urls_seen().back(), "http://127.0.0.1:80/other?x=1");
            js("document.getElementById('port').click()");
            return true;
        },
        [&] {
            auto local = proxy->local_port_of(8080);
            if (!local) return false;
            L8080 = *local;
            return app.window(fmt::format("web-configurator-{}", L8080)) != nullptr && urls_seen().back() == "http://127.0.0.1:8080/x";
        },
        [&] {
            EXPECT_EQ(title_of(app, fmt::format("web-configurator-{}", L8080)), "Web configurator :8080");
            // The first window stayed where it was.
            EXPECT_EQ(app.view_url(label).value_or(""), fmt::format("http://127.0.0.1:{}/other?x=1", L));
            // An address elsewhere goes to the system opener only on the user's own click.
            click(app.window(fmt::format("web-configurator-{}", L8080))->view);
            return true;
        },
        [&] {   // the opener's line is complete
            std::ifstream f(opened);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            return text.ends_with('\n');
        },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        proxy = std::make_shared<WebProxy>(a.runtime().io().get_executor(), board.runner());
        proxy->set_host("board.lan");
        L = proxy_listener(proxy, 80).value();
        label = fmt::format("web-configurator-{}", L);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at;
    std::ifstream in(opened);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "https://example.com/page");
    // WebKit's helper processes can still be writing their caches here for a moment.
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
}

}  // namespace
