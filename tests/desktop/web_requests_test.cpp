/*
 * Runs the web client against a local fake HTTP server: text requests, the online probe, addresses
 * cleaned for the log, destination paths and file downloads. The calls block, so a test can look
 * at the result and at the server's record of requests right afterwards. A download is judged by
 * three things: its return value, which is empty on success and the failure text otherwise, the
 * progress messages it sent, and the files it left behind. The two disk space tests need a small
 * file system mounted in a child process and are skipped where that cannot be set up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/web_client.hpp"
#include "desktop/timing.hpp"
#include "desktop/update_settings.hpp"
#include "desktop/web_requests.hpp"
#include "desktop_fixture.hpp"
#include "fakes/http_fake.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/private_mount.hpp"
#include "support/time_scale.hpp"

using namespace desktop_test;

TEST(WebText, GetPostStatusAndBodies) {
    fakes::HttpFake srv;
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/len/5")).value(), "xxxxx");
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/redirect/len/3")).value(), "xxx");
    // Callers get é as two UTF-8 bytes.
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/latin1")).value(), "caf\xC3\xA9");
    // A space in the address is sent escaped, as a browser sends it.
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/len/2?q=a b")).value(), "xx");
    EXPECT_EQ(srv.requests().back(), "GET /len/2?q=a%20b HTTP/1.1");
    // An error text joins the operation, the address, the status with its reason and the start of
    // the body. A status without a known reason, such as 599, gets a placeholder.
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/status/404")).error(),
              "WEBGet " + srv.url("/status/404") + ": HTTP 404 Not Found: status 404");
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/status/599")).error(),
              "WEBGet " + srv.url("/status/599") + ": HTTP 599 <unknown status code>: status 599");
    // A redirect to another scheme is not followed.
    auto ftp = desktop::web_get_blocking(srv.url("/redirect-ftp"));
    ASSERT_FALSE(ftp);
    EXPECT_TRUE(ftp.error().starts_with("WEBGet " + srv.url("/redirect-ftp") + ": ")) << ftp.error();
    // A scheme other than the web's own is an error and does not read the local file.
    auto bad_scheme = desktop::web_get_blocking("file:///etc/passwd");
    ASSERT_FALSE(bad_scheme);
    EXPECT_TRUE(bad_scheme.error().starts_with("WEBGet file:///etc/passwd: ")) << bad_scheme.error();
    // Nothing is expected to listen on port 1, so this is a failed connection; only the prefix is
    // compared because the rest is the client's wording.
    EXPECT_TRUE(desktop::web_get_blocking("http://127.0.0.1:1/").error().starts_with("WEBGet http://127.0.0.1:1/: "));

    // An empty content type selects the form default.
    auto echo = desktop::web_post_blocking(srv.url("/echo"), "", "a=1&b=2").value();
    EXPECT_NE(echo.find("POST /echo HTTP/1.1"), std::string::npos);
    EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_TRUE(echo.ends_with("\r\n\r\na=1&b=2"));
    // A blank but non-empty type is different from an empty one: the header goes out without a
    // value, and the form default is not used.
    echo = desktop::web_post_blocking(srv.url("/echo"), "  ", "{}").value();
    EXPECT_NE(echo.find("Content-Type:\r\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("urlencoded"), std::string::npos) << echo;
    std::size_t before = srv.requests().size();
    // A line break in the type would start a header of its own, so the value is refused. The
    // request count taken before shows that the server was never contacted.
    EXPECT_EQ(desktop::web_post_blocking(srv.url("/echo"), "text/plain\r\nX-Evil: 1", "").error(),
              "WEBPost " + srv.url("/echo") + ": invalid Content-Type value");
    EXPECT_EQ(srv.requests().size(), before);   // nothing sent
}

TEST(WebText, StatusTextKeepsFirst512Characters) {
    // 601 characters in all. The limit of 512 keeps the 300 letters a and the first 212 letters b,
    // so the final é is cut off.
    std::string body(300, 'a');
    body += std::string(300, 'b') + "\xC3\xA9";
    std::string t = desktop::http_status_text("WEBGet", "u", 500, body);
    EXPECT_EQ(t, "WEBGet u: HTTP 500 Internal Server Error: " + std::string(300, 'a') + std::string(212, 'b'));
    EXPECT_EQ(desktop::http_status_text("WEBPost", "u", 404, "\xC3\xA9x"), "WEBPost u: HTTP 404 Not Found: \xC3\xA9x");
}

TEST(WebText, BodyOver64MiBRefused) {
    fakes::HttpFake srv;
    // The server announces no length here, so the limit has to be applied while the body is being
    // read. This body is one byte over; exactly 64 MiB, tried next, is accepted.
    std::string url = srv.url("/nolen/" + std::to_string((64u << 20) + 1));
    EXPECT_EQ(desktop::web_get_blocking(url).error(), "WEBGet " + url + ": reading body: body over 64 MiB");
    EXPECT_EQ(desktop::web_get_blocking(srv.url("/len/" + std::to_string(64u << 20))).value().size(), 64u << 20);
}

TEST(Online, AnyAnswerCountsAndRootOfTheSettingsUrl) {
    fakes::HttpFake srv;
    // A server error is still an answer, so it counts as online; only a failed connection or a
    // timeout counts as offline. The probe sends HEAD, so no body is fetched.
    EXPECT_TRUE(desktop::online_blocking(srv.url("/status/500")));
    EXPECT_TRUE(desktop::online_blocking(srv.url("/")));
    EXPECT_FALSE(desktop::online_blocking("http://127.0.0.1:1/"));
    EXPECT_EQ(srv.requests().front(), "HEAD /status/500 HTTP/1.1");
    struct Case {
        const char* url;
        const char* root;
    };
    // The root keeps scheme, host and port and drops user, path, query and fragment. An address
    // that is not http or https, or does not parse, gives the fixed fallback site.
    for (auto c : {Case{"https://example.test/Downloads/quorvel-manager", "https://example.test/"},
                   Case{"http://user:pw@127.0.0.1:8080/a/b?q=1#f", "http://127.0.0.1:8080/"},
                   Case{"ftp://example.test/x", "https://www.quorvel.com/"}, Case{"not a url", "https://www.quorvel.com/"}})
        EXPECT_EQ(desktop::site_root_of(c.url), c.root) << c.url;
}

TEST(Online, SilentServerTimesOut) {
    // The timings are shared by the whole process, so the shortened limit has to be put back for
    // the tests that follow.
    auto saved = desktop::timing();
    desktop::timing().web_total = std::chrono::milliseconds(300);
    {
        fakes::SilentListener silent;
        EXPECT_FALSE(desktop::online_blocking(silent.url() + "/"));
    }
    desktop::timing() = saved;
}

TEST(LogUrl, NoUserinfoQueryOrFragment) {
    // Passwords and tokens carried in an address stay out of the log; what cannot be parsed is
    // replaced as a whole, not echoed.
    EXPECT_EQ(desktop::url_for_log("https://u:p@h.test:8/a/b?token=1#x"), "https://h.test:8/a/b");
    EXPECT_EQ(desktop::url_for_log("::"), "<bad URL>");
}

TEST(DownloadDest, Table) {
    auto app = scratch("dest");
    auto r = roots_in(app);
    struct Case {
        const char* dest;
        std::optional<std::string> want;
    };
    std::string a = app.string();
    // Leading slashes, backslashes and "./" are dropped, while a backslash further in is an
    // ordinary character of the file name. Any ".." is refused, even in "a/../b.bin", which would
    // stay inside. An empty path resolves to the application folder itself, which the download
    // then refuses.
    for (const auto& c : {Case{"a/b.bin", a + "/a/b.bin"}, Case{"//\\/a/b.bin", a + "/a/b.bin"},
                          Case{"./a/b.bin", a + "/a/b.bin"}, Case{"a\\b.bin", a + "/a\\b.bin"},
                          Case{"a/../b.bin", std::nullopt}, Case{"../b.bin", std::nullopt}, Case{"", a},
                          Case{"///", a}})
        EXPECT_EQ(desktop::resolve_download_dest(r, c.dest), c.want) << c.dest;
    // A second instance keeps its project files apart.
    r.instance_index = 2;
    r.instance = r.data + "/instances/2";
    // "data/project" is mapped to the instance's own folder in place of the shared data folder.
    EXPECT_EQ(desktop::resolve_download_dest(r, "data/project/x.db"), r.instance + "/project/x.db");
    fs::remove_all(app);
}

TEST(DownloadProgress, KeysAlphabeticalAndPercent) {
    EXPECT_EQ(desktop::download_progress_json("download in progress", 3, 1),
              R"({"copied":1,"length":3,"percent":33,"status":"download in progress"})");
    // A length of 0 means the server announced none; the percentage is then 0 and nothing is
    // divided by zero.
    EXPECT_EQ(desktop::download_progress_json("download in progress", 0, 10),
              R"({"copied":10,"length":0,"percent":0,"status":"download in progress"})");
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        app = scratch("dl");
        r = roots_in(app);
    }
    void TearDown() override { fs::remove_all(app); }
    // Returns nothing on success and the failure text otherwise, so EXPECT_FALSE(run(...)) below
    // means that the download worked.
    std::optional<std::string> run(const std::string& url, const std::string& dest) {
        return desktop::download_file_blocking(r, url, dest, [&](std::string t) { msgs.add(std::move(t)); });
    }
    fs::path app;
    roots::Roots r;
    Messages msgs;
    fakes::HttpFake srv;
    test_support::LogCapture logs;
};

TEST_F(Download, WithAndWithoutLength) {
    // The leading slash is dropped and the missing folders "sub/dir" are created.
    EXPECT_FALSE(run(srv.url("/len/3000000"), "/sub/dir/a.bin"));
    EXPECT_EQ(fs::file_size(app / "sub/dir/a.bin"), 3000000u);
    auto m = msgs.parsed();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.front()["status"], "download in progress");
    EXPECT_EQ(m.front()["length"], 3000000);
    EXPECT_EQ(m.back(), nlohmann::json::parse(R"({"copied":3000000,"length":3000000,"percent":100,"status":"download complete"})"));
    // Cleared so that front() below is the first message of the second download.
    msgs.texts.clear();
    EXPECT_FALSE(run(srv.url("/nolen/10"), "sub/dir/a.bin"));   // replaces the file
    EXPECT_EQ(fs::file_size(app / "sub/dir/a.bin"), 10u);
    m = msgs.parsed();
    // While the body arrives the length is unknown and reported as 0; the final message uses the
    // 10 bytes received as length and 100 as percentage.
    EXPECT_EQ(m.front()["length"], 0);
    EXPECT_EQ(m.front()["percent"], 0);
    EXPECT_EQ(m.back()["length"], 10);
    EXPECT_EQ(m.back()["percent"], 100);
    EXPECT_EQ(names_in(app / "sub/dir"), std::vector<std::string>{"a.bin"});
}

TEST_F(Download, ProgressAsThePiecesArrive) {
    // 1000 bytes, a pause, 1000 more: the first part is reported while the server is silent.
    EXPECT_FALSE(run(srv.url("/slow/1000/400"), "paused.bin"));
    auto m = msgs.parsed();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], nlohmann::json::parse(R"({"copied":1000,"length":2000,"percent":50,"status":"download in progress"})"));
    // The last progress message already covers every byte; completion is reported separately after
    // it.
    EXPECT_EQ(m[m.size() - 2]["copied"], 2000);
    EXPECT_EQ(m.back()["status"], "download complete");
}

TEST_F(Download, FailuresLeaveNothingAndReportOnce) {
    // An existing file at the destination must survive each failed download to it.
    test_support::put(app / "keep.bin", "old");
    struct Case {
        std::string url, dest, failure;
    };
    // The failure message carries zeros whatever had been copied, and no reason; the reason goes
    // to the return value and the log.
    auto failed = R"({"copied":0,"length":0,"percent":0,"status":"download failed"})";
    for (const auto& c : {Case{srv.url("/empty"), "keep.bin", "empty response"},
                          Case{srv.url("/empty-nolen"), "keep.bin", "empty response"},
                          Case{srv.url("/status/404"), "new/x.bin", "HTTP status 404 Not Found"},
                          Case{srv.url("/len/5"), "../x.bin", "destination outside the application folder"},
                          Case{srv.url("/len/5"), "", "destination outside the application folder"},
                          Case{srv.url("/len/5"), "data/html/x.js", "destination in the html folder"},
                          Case{srv.url("/len/5"), "data/html", "destination in the html folder"}}) {
        msgs.texts.clear();
        EXPECT_EQ(run(c.url, c.dest), c.failure) << c.url << " " << c.dest;
        ASSERT_FALSE(msgs.texts.empty());
        EXPECT_EQ(msgs.texts.back(), failed);
        // The log is not cleared between cases, but address and destination together are unique to
        // each, so every line must appear exactly once.
        EXPECT_EQ(logs.count("downloadFile " + c.url + " -> " + c.dest + ": " + c.failure), 1u);
    }
    EXPECT_EQ(test_support::slurp(app / "keep.bin"), "old");
    EXPECT_FALSE(fs::exists(app / "new"));   // a 404 creates no folder
    EXPECT_EQ(names_in(app), (std::vector<std::string>{"data", "keep.bin"}));
    EXPECT_EQ(names_in(app / "data/html"), std::vector<std::string>{});
    // A body short of its length or of its last chunk fails with the client's text and leaves no
    // temporary file.
    for (auto cut : {"/short/100", "/cutchunked/1000"}) {
        auto shortr = run(srv.url(cut), "keep.bin");
        ASSERT_TRUE(shortr) << cut;
        // The rest of this text belongs to the HTTP client, so just the one word is checked.
        EXPECT_NE(shortr->find("partial"), std::string::npos) << *shortr;
        EXPECT_EQ(names_in(app), (std::vector<std::string>{"data", "keep.bin"})) << cut;
        EXPECT_EQ(test_support::slurp(app / "keep.bin"), "old");
    }
}

// On a 48 MiB file system the download stops before less than the 32 MiB reserve would stay free: a
// declared length that cannot fit is refused before writing, an unannounced body when it reaches the
// reserve; neither leaves a file. Runs in a child with a private mount namespace (needs root).
TEST_F(Download, StopsBeforeTheDiskFillsAndLeavesNothing) {
    const fs::path small = app / "small";
    fs::create_directories(small);
    auto outcome = test_support::in_private_mount(small, "size=48m", [&]() -> std::string {
        struct Case {
            std::string path;
            bool fits;
        };
        // The lambda runs in a child process, where a failed EXPECT would not reach this test.
        // Problems are collected as text instead, and an empty report means success.
        std::string report;
        // 48 MiB less the reserve of 32 MiB leaves 16,777,216 bytes: 20,000,000 do not fit and
        // 10,000,000 do. The one that fits comes last because its file stays and takes up space.
        for (const auto& c : {Case{"/len/20000000", false}, Case{"/nolen/20000000", false},
                              Case{"/len/10000000", true}}) {
            auto r = run(srv.url(c.path), "small/x.bin");
            // An empty r means success, so this reports the cases where the outcome differs from
            // what was expected.
            if (c.fits != !r) report += c.path + ": " + r.value_or("succeeded") + "\n";
            if (r && !r->starts_with("not enough free space in " + small.string() + ": 32 MiB must stay free"))
                report += c.path + ": " + *r + "\n";
            auto names = names_in(small);
            if (names != (c.fits ? std::vector<std::string>{"x.bin"} : std::vector<std::string>{}))
                report += c.path + ": " + std::to_string(names.size()) + " files left\n";
        }
        return report;
    });
    // An error here means the mount could not be made, which skips the test; a failed check
    // arrives as a non-empty report.
    if (!outcome) GTEST_SKIP() << outcome.error();
    EXPECT_EQ(*outcome, "");
}

// On a 110 MiB file system a download of 45 MB runs (the first half written, then a pause); a second one
// of 45 MB started meanwhile sees what the first has announced and not yet written, and is refused before
// writing: the running download is the one that completes, and the reserve holds throughout.
TEST_F(Download, ARunningDownloadsClaimCountsForTheNextOne) {
    const fs::path small = app / "small";
    fs::create_directories(small);
    // The pause has to outlast the start of the second download, so it is stretched with the time
    // scale of the test run.
    const auto pause = std::to_string(test_support::scaled(std::chrono::milliseconds(2000)).count());
    auto outcome = test_support::in_private_mount(small, "size=110m", [&]() -> std::string {
        std::string report;
        std::optional<std::string> first;
        std::thread t([&] { first = run(srv.url("/slow/22500000/" + pause), "small/first.bin"); });
        // Half of the first is on the disk: the second starts.
        while (fs::space(small).capacity - fs::space(small).available < 22500000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // 110 MiB less the reserve leaves 81,788,928 bytes. The 22,500,000 already written plus
        // 45,000,000 would fit, but both full downloads need 90,000,000. The refusal therefore
        // proves that the unwritten half of the first was counted.
        auto second = run(srv.url("/len/45000000"), "small/second.bin");
        // The thread writes first, so it may be read only after the join.
        t.join();
        if (first) report += "first: " + *first + "\n";
        if (second != "not enough free space in " + small.string() + ": 32 MiB must stay free")
            report += "second: " + second.value_or("succeeded") + "\n";
        if (names_in(small) != std::vector<std::string>{"first.bin"})
            report += std::to_string(names_in(small).size()) + " files\n";
        return report;
    });
    if (!outcome) GTEST_SKIP() << outcome.error();
    EXPECT_EQ(*outcome, "");
}

TEST_F(Download, LinksThatLeadOutAreRefused) {
    auto outside = scratch("outside");
    fs::create_directory_symlink(outside, app / "out");
    fs::create_directory_symlink(app / "data", app / "in");
    EXPECT_EQ(run(srv.url("/len/5"), "out/x.bin"), "destination outside the application folder");
    // The folder "deeper" does not exist yet, so the check has to resolve the link in the part of
    // the path that does, before any folder is created.
    EXPECT_EQ(run(srv.url("/len/5"), "out/deeper/x.bin"), "destination outside the application folder");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(run(srv.url("/len/5"), "in/x.bin"));   // a link that stays inside is fine
    EXPECT_EQ(fs::file_size(app / "data/x.bin"), 5u);
    fs::create_directory_symlink(app / "data/html", app / "h");
    // The html folder is recognised by where the link leads, not by the spelling of the path.
    EXPECT_EQ(run(srv.url("/len/5"), "h/x.bin"), "destination in the html folder");
    fs::remove_all(outside);
}

// What a killed download left (its lock is free) goes with the next download to the same place.
TEST_F(Download, LeftoverOfAKilledDownloadIsRemoved) {
    fs::create_directories(app / "sub");
    // A temporary file is named after its destination, then twelve hexadecimal digits and ".part".
    // The second file has "notes" in that place, so the clean-up must leave it alone.
    test_support::put(app / "sub/a.bin.0123456789ab.part", "half");
    test_support::put(app / "sub/a.bin.notes.part", "not ours");
    EXPECT_FALSE(run(srv.url("/len/10"), "sub/a.bin"));
    EXPECT_EQ(names_in(app / "sub"), (std::vector<std::string>{"a.bin", "a.bin.notes.part"}));
}

TEST_F(Download, ConcurrentDownloadsToOneDestination) {
    // Both threads share the destination and the message list, and neither download may remove the
    // other's temporary file as a leftover. The messages are read only after both joins.
    std::thread t1([&] { EXPECT_FALSE(run(srv.url("/slow/1000/100"), "same.bin")); });
    std::thread t2([&] { EXPECT_FALSE(run(srv.url("/slow/1000/100"), "same.bin")); });
    t1.join();
    t2.join();
    int complete = 0;
    // The comparison adds 1 for each completion message; both downloads must succeed although one
    // file remains.
    for (const auto& m : msgs.parsed()) complete += m["status"] == "download complete";
    EXPECT_EQ(complete, 2);
    EXPECT_EQ(names_in(app), (std::vector<std::string>{"data", "same.bin"}));
}
