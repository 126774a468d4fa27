/*
 * Tests the page shown when the data root cannot be used, from the script text up to the rendered
 * result. start_page_facts_script turns the roots and an optional problem into one JavaScript
 * call, and pass_facts_after_each_load hands that call to a window. The last test runs a real
 * application on a private X display and reads the help text back out of the page, so it also
 * covers the page's own script and the embedded files.
 */
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "host/app.hpp"
#include "host/core/embedded_table.hpp"
#include "shell/config.hpp"
#include "shell/start_page.hpp"
#include "support/files.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

namespace {

// Sets only the two folders these tests need; html sits directly under the data folder, which is
// why the expected texts name "/d/html" for "/d".
roots::Roots roots_at(std::string data) {
    roots::Roots r;
    r.data = data;
    r.html = data + "/html";
    return r;
}

}  // namespace

// The facts reach the page as one ASCII-only call, so no path can end the script early or run as code.
TEST(StartPage, FactsScript) {
    struct Case {
        std::string data;
        std::optional<std::string> problem;
        std::string want;
    };
    const Case cases[] = {
        {"/d", std::nullopt,
         R"(window.qmStartPage && window.qmStartPage({"dataRoot":"/d","html":"/d/html","problem":null});)"},
        {"/f", "it is not a folder",
         R"(window.qmStartPage && window.qmStartPage({"dataRoot":"/f","html":"/f/html","problem":"it is not a folder"});)"},
        {"/a\"b</script>\xe2\x80\xa8\xff", std::nullopt,
         R"(window.qmStartPage && window.qmStartPage({"dataRoot":"/a\"b</script>\u2028\ufffd","html":"/a\"b</script>\u2028\ufffd/html","problem":null});)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::start_page_facts_script(roots_at(c.data), c.problem), c.want) << c.data;
}

// The real start page in a real web view: after the load it shows the folder it looked in and why the data
// root cannot be used.
// The start page shows the program's own version, filled in from the one place it is written.
TEST(StartPage, ShowsTheProgramsVersion) {
    // The version must be three numbers joined by dots, with nothing before or after, since
    // regex_match has to cover the whole string.
    EXPECT_TRUE(std::regex_match(std::string(shell::kVersion), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)"))) << shell::kVersion;
    host::EmbeddedTable table(host::embedded::web_app());
    auto page = table.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("<span id=\"version\">" + std::string(shell::kVersion) + "</span>"), std::string::npos) << *page;
    EXPECT_EQ(page->find('@'), std::string::npos) << "a placeholder was left in the start page";
}

TEST(StartPage, ShowsWhereItLookedAndWhy) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp_dir("qm-startpage");
    // Must be set before the App is built, so that whatever the web view stores lands in the
    // temporary folder and not in the user's own.
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp_dir.path.c_str(), 1);

    host::AppConfig config;
    config.assets = std::make_shared<host::EmbeddedTable>(host::embedded::web_app());
    host::App app(std::move(config));
    host::Window* main = nullptr;
    // Filled by the callback of the asynchronous probe, which writes through a plain pointer, so
    // it has to outlive app.run().
    std::string shown;  // the start page's help text, once it is visible
    test_support::UiSteps s;
    // The evaluation only starts here; its callback runs later from the main loop. A probe's
    // answer is therefore seen by a later call of this step, which keeps returning false until the
    // help block is visible and has text.
    s.steps = {[&] {
        const char* probe = "(() => { const h = document.getElementById('help');"
                            " return h && h.style.display === 'block' ? h.innerText : ''; })()";
        webkit_web_view_evaluate_javascript(
            main->view, probe, -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer out) {
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    char* text = jsc_value_to_string(v);
                    *static_cast<std::string*>(out) = text ? text : "";
                    // Both the text and the JSCValue are handed over to the caller, so each must
                    // be released here.
                    g_free(text);
                    g_object_unref(v);
                }
            },
            &shown);
        return !shown.empty();
    }};
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig wc;
        wc.label = "main";
        wc.url = "index.html";
        // The window has to exist before the steps start, because the probe dereferences main.
        main = a.create_window(wc);
        shell::pass_facts_after_each_load(*main, shell::start_page_facts_script(roots_at("/nowhere/data"), "it is not a folder"));
        s.start(a);
        return {};
    });
    ASSERT_TRUE(app.run());
    EXPECT_FALSE(s.timed_out) << "the start page never showed its help";
    EXPECT_NE(shown.find("The data root /nowhere/data cannot be used: it is not a folder."), std::string::npos) << shown;
    EXPECT_NE(shown.find("No web application was found. The program looked for index.html in /nowhere/data/html."),
              std::string::npos) << shown;
    EXPECT_NE(shown.find("VYR_DATA_ROOT"), std::string::npos) << shown;
}
