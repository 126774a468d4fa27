// Outside content in windows with the app interface, on real web views under a private Xvfb: frames and
// pages of other origins (data: documents here, each an origin of its own) get none of our pages, no app
// interface and no clipboard; windows without the interface get none of our pages either.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "support/files.hpp"
#include "support/map_files.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

namespace {

// An outside frame's attempts, reported to the top page: our script, our page by fetch, a frame of ours, the
// clipboard without a gesture, and at last a navigation of itself to one of our pages.
constexpr const char* kOutsideFrame = R"JS(
  const report = (k, v) => top.postMessage({ k, v }, '*');
  const s = document.createElement('script');
  s.src = 'app://localhost/secret.js';
  s.onload = () => report('script', 'loaded ' + window.SECRET);
  s.onerror = () => report('script', 'error');
  document.head.appendChild(s);
  fetch('app://localhost/secret.js').then((r) => r.text()).then((t) => report('fetch', t), () => report('fetch', 'error'));
  const t = document.body.appendChild(document.createElement('textarea'));
  t.focus();
  const pasted = document.execCommand('paste');
  report('paste', pasted + ' ' + JSON.stringify(t.value));
  t.value = 'FROM-OUTSIDE'; t.select();
  report('copy', document.execCommand('copy'));
  const f = document.createElement('iframe');
  f.src = 'app://localhost/probe.html?in-outside-frame';
  document.body.appendChild(f);
  document.body.appendChild(document.createElement('iframe'));   // for the top page to navigate
  setTimeout(() => { location.href = 'app://localhost/probe.html?outside-frame-itself'; }, 300);
)JS";

// Our page: it runs its own checks, then lets an outside frame try its own; the outcome goes into the title.
std::string own_page() {
    return std::string(R"HTML(<!DOCTYPE html><html><head><script src="secret.js"></script></head><body><script>
  const out = {};
  addEventListener('message', (e) => { if (e.data && e.data.k) out[e.data.k] = e.data.v; });
  const clip = (command, text) => {
    const t = document.body.appendChild(document.createElement('textarea'));
    t.value = text; t.focus(); t.select();
    return document.execCommand(command) + ' ' + JSON.stringify(t.value);
  };
  const call = async (w) => {
    try {
      const r = await w.fetch('ipc://localhost/plugin:app|version', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      return r.status;
    } catch (e) { return 'error'; }
  };
  setTimeout(async () => {
    out.ownScript = window.SECRET;
    out.ownInterface = typeof window.__QM__;
    out.ownPaste = clip('paste', '');
    out.ownCall = await call(window);
    const blank = document.body.appendChild(document.createElement('iframe')).contentWindow;
    out.blankCall = await call(blank);
    const withheld = await (await fetch('withheld.html')).text();
    out.withheld = withheld === 'WITHHELD' ? 'served' : withheld.startsWith('<!DOCTYPE') ? 'start page' : 'other';
    const f = document.createElement('iframe');
    f.src = 'data:text/html,<body><script>' + encodeURIComponent()HTML") +
           nlohmann::json(kOutsideFrame).dump() + R"HTML() + '<\/script></body>';
    document.body.appendChild(f);
    setTimeout(() => {
      // Our page puts one of its own into the outside frame: it would run below an outside frame.
      try { f.contentWindow.frames[1].location.href = 'app://localhost/probe.html?below-outside-frame'; } catch (e) { out.deep = 'threw'; }
    }, 150);
    setTimeout(() => { out.done = true; document.title = 'done ' + JSON.stringify(out); }, 2500);
  }, 300);
</script></body></html>)HTML";
}

// A page of ours that tells the top page where it ran and what it had.
constexpr const char* kProbe = R"HTML(<!DOCTYPE html><html><body><script>
  top.postMessage({ k: 'probe ' + location.search.slice(1), v: typeof window.__QM__ }, '*');
</script></body></html>)HTML";

std::string title_of(host::App& app, const char* label) {
    const char* t = webkit_web_view_get_title(app.window(label)->view);
    return t ? t : "";
}

}  // namespace

TEST(HostOutsideContent, OutsideFramesAndPagesGetNoneOfOursAndNoClipboard) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp_dir("qm-host-outside-content");
    std::filesystem::create_directories(tmp_dir.path);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp_dir.path.c_str(), 1);

    host::AppConfig config;
    config.version = "1.2.3";
    config.assets = std::make_shared<test_support::MapFiles>(std::map<std::string, std::string>{
        {"/index.html", own_page()},
        {"/secret.js", "window.SECRET = 'SECRET';"},
        {"/probe.html", kProbe},
        {"/withheld.html", "WITHHELD"},
    });
    config.withheld_pages = {"/withheld.html"};
    host::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    config.windows.push_back(main);
    host::App app(std::move(config));

    GtkClipboard* clipboard = nullptr;
    auto clipboard_text = [&] {
        gchar* t = gtk_clipboard_wait_for_text(clipboard);
        std::string out = t ? t : "";
        g_free(t);
        return out;
    };
    // The main window itself on an outside page: our script, the clipboard.
    const std::string outside_top =
        "data:text/html,<title>outside</title><body><script>"
        "setTimeout(()=>{const t=document.body.appendChild(document.createElement('textarea'));t.focus();"
        "const p=document.execCommand('paste')+' '+JSON.stringify(t.value);"
        "const s=document.createElement('script');s.src='app://localhost/secret.js';"
        "s.onload=()=>{document.title='top '+p+' loaded'};s.onerror=()=>{document.title='top '+p+' error'};"
        "document.head.appendChild(s)},300)</script></body>";
    nlohmann::json got;
    std::string out_title;
    test_support::UiSteps s;
    std::string main_title;
    s.steps = {
        [&] {
            main_title = title_of(app, "main");
            out_title = title_of(app, "out");
            return main_title.starts_with("done ") && out_title.starts_with("out ");
        },
        [&] {
            got = nlohmann::json::parse(main_title.substr(5));
            EXPECT_EQ(clipboard_text(), "USER-COPY");
            app.load_url("main", outside_top);
            return true;
        },
        [&] { return title_of(app, "main").starts_with("top "); },
        [&] {
            EXPECT_EQ(title_of(app, "main"), "top false \"\" error");
            // Back on our page, our page has the clipboard again.
            gtk_clipboard_set_text(clipboard, "SECOND-COPY", -1);
            app.load_url("main", "app://localhost/index.html");
            return true;
        },
        [&] { return title_of(app, "main").starts_with("done "); },
        [&] {
            auto again = nlohmann::json::parse(title_of(app, "main").substr(5));
            EXPECT_EQ(again.value("ownPaste", ""), "true \"SECOND-COPY\"");
            return true;
        },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, "USER-COPY", -1);
        // A window without the app interface asks for a script of ours (as a board page would).
        host::WindowConfig out;
        out.label = "out";
        out.url = "data:text/html,<title>outside</title><script src='app://localhost/secret.js' "
                  "onload=\"document.title='out loaded '+window.SECRET\" onerror=\"document.title='out error'\"></script>";
        out.app_interface = false;
        a.create_window(out);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    ASSERT_FALSE(s.timed_out) << "stopped at step " << s.at << ", titles " << main_title << " / " << out_title;

    // Our page has its script, the interface, the clipboard and its commands.
    EXPECT_EQ(got.value("ownScript", ""), "SECRET");
    EXPECT_EQ(got.value("ownInterface", ""), "object");
    EXPECT_EQ(got.value("ownPaste", ""), "true \"USER-COPY\"");
    EXPECT_EQ(got.value("ownCall", 0), 200);
    // A frame of ours without the script (so without the interface) is not served commands.
    EXPECT_EQ(got.value("blankCall", 0), 403);
    // A withheld page is not served, even to our own page: its name gets the start page.
    EXPECT_EQ(got.value("withheld", ""), "start page");
    // The outside frame gets no page of ours, no clipboard, and cannot bring one of our pages into any frame.
    EXPECT_EQ(got.value("script", ""), "error");
    EXPECT_EQ(got.value("fetch", ""), "error");
    EXPECT_EQ(got.value("paste", ""), "false \"\"");
    EXPECT_EQ(got.value("copy", true), false);
    EXPECT_FALSE(got.contains("probe in-outside-frame")) << got.dump();
    EXPECT_FALSE(got.contains("probe outside-frame-itself")) << got.dump();
    // A page of ours below an outside frame does not run (the top page put it there, so it loads).
    EXPECT_FALSE(got.contains("probe below-outside-frame")) << got.dump();
    EXPECT_EQ(out_title, "out error");
}
