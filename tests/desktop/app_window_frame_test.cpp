// open_app_window with frame: the application window shows the web application's frame page with the
// address inside, without the app interface, on real web views under a private Xvfb; no other page of ours
// comes into that window.
#include <gtest/gtest.h>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app_windows.hpp"
#include "fakes/http_fake.hpp"
#include "host/app.hpp"
#include "host/command.hpp"
#include "host/runtime.hpp"
#include "support/files.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

// The start page and the program's real frame page; counts what each key was asked for.
class Pages : public host::FileSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        ++asked_[std::string(key)];
        if (key == "/index.html") return std::string("<title>main</title>");
        if (key == "/components/web/frame.html") {
            std::ifstream in(fs::path(QM_DIST_DIR) / "components/web/frame.html", std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), {});
        }
        return std::nullopt;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>&) const override {}
    int asked(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return asked_[key];
    }

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> asked_;
};

// An outside page that tries to bring our pages into the window: in a frame and in a new window. It then
// asks for /len/1?done, so the test knows the attempts were made.
constexpr const char* kFramed =
    "<!DOCTYPE html><title>framed</title><body>framed<script>"
    "const f = document.createElement('iframe'); f.src = 'app://localhost/index.html'; document.body.appendChild(f);"
    "window.open('app://localhost/index.html');"
    "setTimeout(() => fetch('/len/1?done'), 500);"
    "</script></body>";

}  // namespace

TEST(AppWindowFrame, ShowsTheFramePageAndNoOtherPageOfOurs) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp("qm-app-frame");
    fs::create_directories(tmp.path / "site");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.path.c_str(), 1);
    std::ofstream(tmp.path / "site" / "framed.html") << kFramed;
    std::ofstream(tmp.path / "site" / "second.html") << "<title>second</title>second";
    fakes::HttpFake http(tmp.path / "site");
    const std::string host_port = "127.0.0.1:" + std::to_string(http.port());

    auto pages = std::make_shared<Pages>();
    host::AppConfig config;
    config.assets = pages;
    host::App app(std::move(config));
    std::vector<std::string> answers;
    auto open = [&](const std::string& path) {
        host::Invocation inv;
        inv.command = "open_app_window";
        inv.responder = host::Responder([&answers](bool ok, nlohmann::json v) {
            host::post_to_main([&answers, a = (ok ? "resolved " : "rejected ") + v.dump()] { answers.push_back(a); });
        });
        nlohmann::json args = {{"kind", "Framed"}, {"url", http.url(path)}, {"title", "Framed"}, {"frame", true}};
        desktop::cmd_open_app_window(std::make_shared<host::CommandCall>(host::CommandCall{app, std::move(inv), args}));
    };
    auto requested = [&](const std::string& line) {
        auto r = http.requests();
        return std::find(r.begin(), r.end(), line) != r.end();
    };
    const std::string label = "app-window-Framed";
    auto title_of = [&](const std::string& l) {
        const char* t = app.window(l) ? webkit_web_view_get_title(app.window(l)->view) : nullptr;
        return std::string(t ? t : "");
    };
    auto title = [&] { return title_of(label); };
    int index_asked = 0;
    test_support::UiSteps s;
    s.steps = {
        [&] { return title_of("main") == "main"; },
        [&] {
            index_asked = pages->asked("/index.html");
            open("/files/framed.html");
            return true;
        },
        [&] { return requested("GET /files/framed.html HTTP/1.1") && title() == host_port; },
        [&] { return requested("GET /len/1?done HTTP/1.1"); },
        [&] {
            EXPECT_EQ(app.view_url(label).value_or(""),
                      "app://localhost/components/web/frame.html?url=" + desktop::form_encode(http.url("/files/framed.html")));
            // The frame page itself asks for our start page, and for itself again: neither load is the program's.
            webkit_web_view_evaluate_javascript(app.window(label)->view,
                                                "location.href = 'app://localhost/index.html';"
                                                "setTimeout(() => { location.href = location.href; }, 200);"
                                                "setTimeout(() => { document.title = 'stayed'; }, 1000);",
                                                -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return true;
        },
        [&] { return title() == "stayed"; },
        [&] {
            // The same kind again: the window is reused and shows the new address in the frame page.
            open("/files/second.html");
            return true;
        },
        [&] { return requested("GET /files/second.html HTTP/1.1") && title() == host_port; },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig main;
        main.label = "main";
        main.url = "index.html";
        a.create_window(main);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at;
    EXPECT_EQ(answers, (std::vector<std::string>{"resolved null", "resolved null"}));
    // The start page was served to the main window only; the application window got nothing but the frame page.
    EXPECT_EQ(pages->asked("/index.html"), index_asked);
    EXPECT_EQ(pages->asked("/components/web/frame.html"), 2);
}
