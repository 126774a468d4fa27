/*
 * Runs the code that hands addresses and streams to other programs against fake programs in a
 * scratch folder. FakePath makes that folder the whole search path, the fakes log their arguments
 * and exit with a chosen status, and the tests compare the logs with the expected command lines. A
 * program started detached may log late, so such checks poll through calls_soon. PATH and the
 * working folder belong to the whole process and are put back after use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/browser.hpp"
#include "desktop/media.hpp"
#include "desktop/opener.hpp"
#include "desktop/timing.hpp"
#include "desktop_fixture.hpp"
#include "fakes/recording_programs.hpp"

using namespace desktop_test;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// PATH pointed at a scratch folder of programs for the life of the object.
class FakePath {
public:
    explicit FakePath(const std::string& tag) : dir(scratch(tag)) {
        const char* p = std::getenv("PATH");
        saved_ = p ? p : "";
        set(dir.string());
    }
    ~FakePath() {
        setenv("PATH", saved_.c_str(), 1);
        fs::remove_all(dir);
    }
    void set(const std::string& value) { setenv("PATH", value.c_str(), 1); }
    Calls calls(const std::string& name) const { return fakes::recorded_calls(dir, name); }
    fs::path dir;

private:
    std::string saved_;
};

// Waits a little for a detached program to write its log.
Calls calls_soon(const FakePath& p, const std::string& name, std::size_t want) {
    // Polls every 10 ms, 200 times at most, so for about two seconds. On a timeout the caller
    // still gets what was logged, and its comparison then shows the difference.
    for (int i = 0; i < 200 && p.calls(name).size() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p.calls(name);
}

}  // namespace

TEST(Opener, LauncherOrderAndArguments) {
    FakePath p("launch");
    // Two launchers fail, with 4 and 1, before kde-open5 succeeds. gnome-open and kde-open6 are
    // absent, which must not end the search.
    fakes::recording_program(p.dir, "xdg-open", 4);
    fakes::recording_program(p.dir, "gio", 1);
    fakes::recording_program(p.dir, "kde-open5", 0);
    EXPECT_TRUE(desktop::open_detached("https://example.test/a b"));
    // The space must not split the address: it arrives as one argument. gio needs its open
    // subcommand first, and kde-open5 gets -- to end its options.
    EXPECT_EQ(p.calls("xdg-open"), (Calls{{"https://example.test/a b"}}));
    EXPECT_EQ(p.calls("gio"), (Calls{{"open", "https://example.test/a b"}}));
    EXPECT_EQ(p.calls("kde-open5"), (Calls{{"--", "https://example.test/a b"}}));

    // Without the one launcher that worked, the error has to list all six in the order tried, with
    // an exit status or "not found" for each.
    fs::remove(p.dir / "kde-open5");
    auto none = desktop::open_waiting("x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "Launcher xdg-open failed with exit status: 4; Launcher gio failed with exit status: 1; Launcher gnome-open "
              "failed with not found; Launcher kde-open6 failed with not found; Launcher kde-open5 failed with not found; "
              "Launcher kde-open failed with not found");
    // Nothing that looks like an option reaches a launcher.
    EXPECT_FALSE(desktop::open_detached("-x"));
    EXPECT_EQ(p.calls("xdg-open").size(), 2u);
}

TEST(Opener, DetachedDoesNotWaitWaitingDoes) {
    FakePath p("wait");
    fakes::recording_program(p.dir, "xdg-open", 1, 1.0);   // fails, but only after a second
    auto t0 = std::chrono::steady_clock::now();
    // True although the program will exit with 1: the result is given before that status exists.
    // The 900 ms bound stays under the program's run of one second.
    EXPECT_TRUE(desktop::open_detached("a"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    fakes::recording_program(p.dir, "xdg-open", 0, 0.3);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(desktop::open_waiting("a"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST(Opener, EmptyAndRelativePathEntriesAreSkipped) {
    FakePath p("rel");
    auto cwd = fs::current_path();
    fs::current_path(p.dir);
    fakes::recording_program(p.dir, "xdg-open", 0);
    fakes::recording_program(p.dir, "vlc", 0);
    // An empty entry and a dot both mean the working folder, which holds both programs here, so a
    // search that honoured them would succeed.
    p.set(":.:bin");
    EXPECT_FALSE(desktop::open_detached("a"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(desktop::find_vlc(desktop::VlcSearch{":.:", std::nullopt, "/nonexistent"})));
    // Leave the folder before FakePath removes it.
    fs::current_path(cwd);
    EXPECT_TRUE(p.calls("xdg-open").empty());
}

TEST(BrowserUrl, OnlyWebMailAndPhone) {
    for (const char* ok : {"https://a.test", "  HTTP://a.test  ", "mailto:x@y.test", "tel:+123"})
        EXPECT_TRUE(desktop::check_browser_url(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "/etc/passwd", "-a", "javascript:alert(1)", "", "smb://h/x"})
        EXPECT_EQ(desktop::check_browser_url(bad).error(), std::string("openBrowser: not a web, mail or phone address: ") + bad);
}

TEST(Media, StreamUrlsAndTrimming) {
    // The ends carry a no-break space (C2 A0) and an em space (E2 80 83), which a trim of ASCII
    // blanks alone would leave in place.
    EXPECT_EQ(desktop::trim_unicode("\xC2\xA0 RTSP://camera/stream\xE2\x80\x83\n"), "RTSP://camera/stream");
    for (const char* ok : {"RTSP://camera/stream", "udp://@:1234", "https://x"}) EXPECT_TRUE(desktop::is_stream_url(ok)) << ok;
    for (const char* bad : {"file:///tmp/a.mp4", "ftp://x", "rtsp:/x", "://x", "rtsp"}) EXPECT_FALSE(desktop::is_stream_url(bad)) << bad;
}

TEST(Media, FindVlc) {
    auto root = scratch("vlc");
    fs::create_directories(root / "dirvlc/vlc");
    fakes::recording_program(root / "noexec", "vlc", 0, 0, false);
    fs::create_directories(root / "sys/org.videolan.VLC");
    fs::create_directories(root / "home/.local/share/flatpak/app/org.videolan.VLC");
    std::string r = root.string();
    using desktop::VlcSearch;
    // The folder named vlc is passed over, while the plain file is accepted even without execute
    // permission; it is starting it that fails, as the open_stream test shows.
    auto native = desktop::find_vlc(VlcSearch{r + "/dirvlc:" + r + "/noexec", std::nullopt, r + "/none"});
    ASSERT_TRUE(std::holds_alternative<desktop::VlcNative>(native));
    EXPECT_EQ(std::get<desktop::VlcNative>(native).path, r + "/noexec/vlc");
    // The fields are a search path, a home folder and the system Flatpak folder. Flatpak is
    // recognised by its app folder in either place, once the search path gives nothing.
    EXPECT_TRUE(std::holds_alternative<desktop::VlcFlatpak>(desktop::find_vlc(VlcSearch{r + "/dirvlc", std::nullopt, r + "/sys"})));
    EXPECT_TRUE(std::holds_alternative<desktop::VlcFlatpak>(desktop::find_vlc(VlcSearch{std::nullopt, r + "/home", r + "/none"})));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(desktop::find_vlc(VlcSearch{std::nullopt, std::nullopt, r + "/none"})));
    fs::remove_all(root);
}

TEST(Media, OpenStreamStartsThePlayerOrTheHandler) {
    FakePath p("stream");
    std::string none = (p.dir / "none").string();
    fakes::recording_program(p.dir / "player", "vlc", 0);
    EXPECT_TRUE(desktop::open_stream("  RTSP://camera/stream  ", desktop::VlcSearch{(p.dir / "player").string(), {}, none}));
    EXPECT_EQ(calls_soon(p, "player/vlc", 1), (Calls{{"--", "RTSP://camera/stream"}}));
    EXPECT_EQ(desktop::open_stream(" file:///a.mp4 ", desktop::VlcSearch{}).error(), "openStream: not a stream URL: file:///a.mp4");

    fakes::recording_program(p.dir / "noexec", "vlc", 0, 0, false);
    // The player is found but cannot be started, and the error is the player's own, not a list of
    // failed launchers.
    EXPECT_EQ(desktop::open_stream("rtsp://c", desktop::VlcSearch{(p.dir / "noexec").string(), {}, none}).error(),
              "openStream: Permission denied");

    fs::create_directories(p.dir / "sys/org.videolan.VLC");
    fakes::recording_program(p.dir, "flatpak", 0);
    EXPECT_TRUE(desktop::open_stream("rtsp://c/1", desktop::VlcSearch{std::nullopt, {}, (p.dir / "sys").string()}));
    EXPECT_EQ(calls_soon(p, "flatpak", 1), (Calls{{"run", "org.videolan.VLC", "--", "rtsp://c/1"}}));

    // No player: the desktop's handler, waited for.
    fakes::recording_program(p.dir, "xdg-open", 3);
    // The first 51 characters end inside the word "status", so the check does not depend on the
    // launchers listed after xdg-open.
    EXPECT_EQ(desktop::open_stream("rtsp://c/2", desktop::VlcSearch{std::nullopt, {}, none}).error().substr(0, 51),
              "openStream: Launcher xdg-open failed with exit stat");
    fakes::recording_program(p.dir, "xdg-open", 0);
    EXPECT_TRUE(desktop::open_stream("rtsp://c/3", desktop::VlcSearch{std::nullopt, {}, none}));
    EXPECT_EQ(p.calls("xdg-open").back(), std::vector<std::string>{"rtsp://c/3"});
}
