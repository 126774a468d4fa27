// What pages in a window without the app interface can do with the user's input and without it, on real web
// views under a private Xvfb with real pointer clicks: one click lets a page do one thing that needs the user
// (open an address elsewhere, print), and such a window starts no download; downloads of a window with the
// app interface never replace a file that is there.
#include <gtest/gtest.h>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_fake.hpp"
#include "host/app.hpp"
#include "support/files.hpp"
#include "support/ui_steps.hpp"
#include "support/xclick.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

void click(WebKitWebView* view) { test_support::xtest_click(view, 50); }

std::string title_of(host::App& app, const char* label) {
    const char* t = webkit_web_view_get_title(app.window(label)->view);
    return t ? t : "";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The files of a folder with their contents.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// Private XDG folders and home folder (without a downloads folder the engine's own handling saves there).
void private_folders(const fs::path& tmp) {
    fs::create_directories(tmp / "home");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.c_str(), 1);
    setenv("HOME", (tmp / "home").c_str(), 1);
}

// A page for outside content that does what a hostile page does with one click: five windows in the
// handler, one more 700 ms later and a navigation elsewhere 900 ms later.
constexpr const char* kOpenerPage =
    "data:text/html,<title>opener</title><div style='position:fixed;left:0;top:0;width:400px;height:400px'></div>"
    "<script>addEventListener('click', () => {"
    "  for (let i = 0; i < 5; i++) window.open('http://127.0.0.1:40000/open' + i, '_blank');"
    "  setTimeout(() => window.open('http://127.0.0.1:40000/late', '_blank'), 700);"
    "  setTimeout(() => { location.href = 'http://127.0.0.1:40000/nav'; }, 900);"
    "})</script>";

// A page that prints on its own, and after each print again, as a page that brings the dialog back after
// every Cancel; its title counts the clicks it has handled.
constexpr const char* kPrintPage =
    "data:text/html,<title>printer</title><div style='position:fixed;left:0;top:0;width:400px;height:400px'></div>"
    "<script>let n = 0; onload = () => print();"
    "addEventListener('click', () => { print(); print();"
    "  setTimeout(() => { print(); document.title = 'printed ' + (++n); }, 300); })</script>";

}  // namespace

TEST(OutsideWindows, OneClickLetsAPageDoOneThingForTheUser) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp("qm-host-gesture");
    private_folders(tmp.path);

    host::App app(host::AppConfig{});
    std::vector<std::pair<std::string, bool>> actions;   // every address the window's handlers got
    int prints = 0;                                      // print requests that would show the dialog
    auto seen = [&](const std::string& url) {
        int n = 0;
        for (const auto& a : actions) n += a.first == url;
        return n;
    };
    auto by_user = [&] {
        std::vector<std::string> out;
        for (const auto& a : actions)
            if (a.second) out.push_back(a.first);
        return out;
    };
    test_support::UiSteps s;
    auto view = [&] { return app.window("out")->view; };
    s.steps = {
        [&] { return title_of(app, "out") == "opener"; },
        [&] {
            click(view());
            return true;
        },
        [&] { return seen("http://127.0.0.1:40000/nav") == 1; },
        [&] {
            // One click, one action for the user; the rest reached the handlers as the page's own doing.
            EXPECT_EQ(by_user(), std::vector<std::string>{"http://127.0.0.1:40000/open0"});
            EXPECT_TRUE(seen("http://127.0.0.1:40000/open4") && seen("http://127.0.0.1:40000/late"));
            click(view());
            return true;
        },
        [&] { return seen("http://127.0.0.1:40000/nav") == 2; },
        [&] {
            // A second click is a gesture of its own.
            EXPECT_EQ(by_user(), (std::vector<std::string>{"http://127.0.0.1:40000/open0", "http://127.0.0.1:40000/open0"}));
            EXPECT_TRUE(app.load_url("out", kPrintPage));
            return true;
        },
        [&] { return title_of(app, "out") == "printer"; },
        [&] {
            click(view());
            return true;
        },
        [&] { return title_of(app, "out") == "printed 1"; },
        [&] {
            click(view());
            return true;
        },
        [&] { return title_of(app, "out") == "printed 2"; },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig wc;
        wc.label = "out";
        wc.url = kOpenerPage;
        wc.app_interface = false;
        wc.on_new_window = [&](const std::string& url, bool gesture) { actions.emplace_back(url, gesture); };
        // Addresses elsewhere are refused in the window, as the configurator hands them to the system opener.
        wc.on_navigation = [&](const std::string& url, bool gesture) {
            if (!url.starts_with("http://127.0.0.1:40000/")) return true;
            actions.emplace_back(url, gesture);
            return false;
        };
        host::Window* w = a.create_window(wc);
        // Runs after the host's own handler: it sees the prints the host lets through and keeps the modal
        // dialog away.
        g_signal_connect(w->view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer p) -> gboolean {
                             ++*static_cast<int*>(p);
                             return TRUE;
                         }),
                         &prints);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at;
    // Two clicks, two prints: none on loading, one per click however often the page asked.
    EXPECT_EQ(prints, 2);
}

// Downloads by script, by a real click, by a data:, blob: or attachment address: none in a window without
// the app interface; in a window with it, each under a free name, the user's files untouched.
TEST(OutsideWindows, NoDownloadsThereAndNoneReplacesAFile) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp("qm-host-downloads");
    private_folders(tmp.path);
    // The folder the engine's own handling saves into is the one the host is given.
    const fs::path dl = tmp.path / "home";
    for (const char* name : {"x.txt", "x (1).txt", "a.bin", "s.dat"}) std::ofstream(dl / name) << "OLD";
    fakes::HttpFake http;

    host::AppConfig config;
    config.downloads_folder = dl.string();
    host::App app(std::move(config));
    std::map<std::string, int> started, settled;   // by window label
    struct Watch {
        host::App* app;
        std::map<std::string, int>* started;
        std::map<std::string, int>* settled;
    } watch{&app, &started, &settled};
    test_support::UiSteps s;
    auto js = [&](const char* label, const std::string& code) {
        webkit_web_view_evaluate_javascript(app.window(label)->view, code.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    };
    // Script-made downloads, after the gesture that the host's own evaluation counts as has lapsed, apart
    // (a link's download waits for a policy decision that the next one would cancel).
    const std::string attempts =
        "const save = (name, href) => { const a = document.createElement('a'); a.download = name; a.href = href;"
        "  a.click(); };"
        "setTimeout(() => save('x.txt', 'data:text/plain,NEW'), 1200);"
        "setTimeout(() => save('a.bin', URL.createObjectURL(new Blob(['BLOB']))), 1500);"
        "setTimeout(() => { const f = document.createElement('iframe'); f.src = '" + http.url("/attachment/s.dat") + "';"
        "  document.body.appendChild(f); }, 1800);";
    s.steps = {
        [&] { return title_of(app, "out") == "out" && title_of(app, "own") == "own"; },
        [&] {
            js("out", attempts);
            click(app.window("out")->view);
            return true;
        },
        [&] { return started["out"] == 4 && settled["out"] == 4; },
        [&] {
            js("own", attempts);
            return true;
        },
        [&] { return started["own"] == 3 && settled["own"] == 3; },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig own;
        own.label = "own";
        own.url = "data:text/html,<title>own</title>";
        a.create_window(own);
        host::WindowConfig out;
        out.label = "out";
        out.app_interface = false;
        // The whole window is a download link for the real click.
        out.url = "data:text/html,<title>out</title><a download='click.txt' href='data:text/plain,CLICKED'"
                  " style='position:fixed;left:0;top:0;right:0;bottom:0;display:block'>save</a>";
        a.create_window(out);
        // After the host's handler: every download the views start, and when each has settled.
        g_signal_connect(webkit_web_view_get_context(a.window("own")->view), "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer p) {
                             auto* w = static_cast<Watch*>(p);
                             std::string label = "?";
                             for (const auto& l : w->app->window_labels())
                                 if (w->app->window(l)->view == webkit_download_get_web_view(d)) label = l;
                             ++(*w->started)[label];
                             auto* counter = &(*w->settled)[label];
                             g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer c) {
                                                  ++*static_cast<int*>(c);
                                              }),
                                              counter);
                         }),
                         &watch);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at << ": " << started["out"] << "/" << settled["out"]
                              << " outside, " << started["own"] << "/" << settled["own"] << " own downloads settled";
    // The outside window's four attempts left nothing; the own window's three went beside the files there.
    EXPECT_EQ(files_in(dl), (std::map<std::string, std::string>{{"x.txt", "OLD"},
                                                                {"x (1).txt", "OLD"},
                                                                {"a.bin", "OLD"},
                                                                {"s.dat", "OLD"},
                                                                {"x (2).txt", "NEW"},
                                                                {"a (1).bin", "BLOB"},
                                                                {"s (1).dat", "FROM-SERVER"}}));
}
