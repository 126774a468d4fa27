/*
 * Tests how the shell finds the desktop's accent colour and reports changes to it. find_ini_value
 * and kde_accent_color read the text of a KDE settings file, gnome_accent_color maps a colour
 * name, and system_accent_color combines the two sources, with KDE's file first and gsettings as
 * the fallback. In all of them an unknown colour ends up as an empty string or no value, never as
 * an error. accent_watch_loop then polls a reader and passes on what changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "shell/accent.hpp"
#include "test_util.hpp"

using testutil::TempDir;

TEST(Accent, FindIniValue) {
    // Holds the traps together: a key before the first group, a CRLF line end, blanks around key
    // and value, a commented-out key, a repeated key, and a group name with inner blanks.
    const char* text =
        "AccentColor=1,1,1\n"
        "[General]\r\n"
        "  Name = Breeze \n"
        "#AccentColor=9,9,9\n"
        "AccentColor=61,174,233\n"
        "AccentColor=0,0,0\n"
        "[ General ]\n"
        "Other=x\n"
        "[Colors:Selection]\n"
        "BackgroundNormal=\n";
    // The first match inside the group wins, so 1,1,1 before the header and the later 0,0,0 are
    // both passed over.
    EXPECT_EQ(shell::find_ini_value(text, "General", "AccentColor"), "61,174,233");
    EXPECT_EQ(shell::find_ini_value(text, "General", "Name"), "Breeze");
    // "[ General ]" is a different group from "[General]", so the key under it is not found.
    EXPECT_EQ(shell::find_ini_value(text, "General", "Other"), std::nullopt);
    // A key with an empty value is found and gives an empty string, unlike a missing key, which
    // gives nullopt.
    EXPECT_EQ(shell::find_ini_value(text, "Colors:Selection", "BackgroundNormal"), "");
    EXPECT_EQ(shell::find_ini_value(text, "general", "Name"), std::nullopt);
}

TEST(Accent, KdeColours) {
    struct Case {
        const char* ini;
        std::optional<std::string> want;
    } cases[] = {
        {"[General]\nAccentColor=61,174,233\n", "#3daee9"},
        {"[Colors:Selection]\nBackgroundNormal=61,174,233\n", "#3daee9"},
        {"[General]\nAccentColor=61, 174, 233, 255\n", "#3daee9"},
        {"[General]\nAccentColor=+0,+255,007\n", "#00ff07"},
        {"[General]\nAccentColor=61,174\n", std::nullopt},
        {"[General]\nAccentColor=300,0,0\n", std::nullopt},
        {"[General]\nAccentColor=1,2,x\n", std::nullopt},
        {"[General]\nAccentColor=-1,2,3\n", std::nullopt},
        {"AccentColor=61,174,233\n[General]\n", std::nullopt},
        {"[ General ]\nAccentColor=61,174,233\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::kde_accent_color(c.ini), c.want) << c.ini;
}

TEST(Accent, GnomeNames) {
    // The quotes and newline that gsettings prints are stripped first. Names are case-sensitive,
    // and "default" has no colour of its own.
    EXPECT_EQ(shell::gnome_accent_color("'purple'\n"), "#9141ac");
    EXPECT_EQ(shell::gnome_accent_color("slate"), "#6f8396");
    EXPECT_EQ(shell::gnome_accent_color("'default'\n"), "");
    EXPECT_EQ(shell::gnome_accent_color("'Blue'"), "");
}

// system_accent_color in a child with a private config folder and a fake gsettings on PATH.
TEST(Accent, SystemColourSources) {
    TempDir t;
    // The fake answers only the exact query and otherwise exits with 3, so a changed command line
    // shows up as a missing colour. It calls /bin/cat by its full path because PATH will hold
    // nothing but this folder.
    testutil::write_file(t / "bin/gsettings", "#!/bin/sh\n[ \"$1 $2 $3\" = \"get org.gnome.desktop.interface accent-color\" ] || exit 3\n"
                                               "exec /bin/cat " + t / "bin/answer" + "\n");
    ::chmod((t / "bin/gsettings").c_str(), 0755);
    testutil::write_file(t / "bin/answer", "'teal'\n");
    auto got = testutil::run_in_child([&] {
        ::setenv("PATH", (t / "bin").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (t / "cfg").c_str(), 1);
        std::string s = shell::system_accent_color();  // no kdeglobals: gsettings
        testutil::write_file(t / "cfg/kdeglobals", "[General]\nAccentColor=61,174,233\n");
        s += "|" + shell::system_accent_color();
        testutil::write_file(t / "cfg/kdeglobals", "[General]\nAccentColor=61,174\n");
        s += "|" + shell::system_accent_color();  // unusable: gsettings again
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", (t / "").c_str(), 1);
        // With XDG_CONFIG_HOME unset, the file is looked for in .config under HOME.
        testutil::write_file(t / ".config/kdeglobals", "[Colors:Selection]\nBackgroundNormal=1,2,3\n");
        s += "|" + shell::system_accent_color();
        ::setenv("PATH", (t / "nothing").c_str(), 1);
        std::filesystem::remove(t / ".config/kdeglobals");
        s += "|" + shell::system_accent_color();  // no gsettings at all
        ::unsetenv("HOME");
        ::setenv("PATH", (t / "bin").c_str(), 1);
        s += "|" + shell::system_accent_color();  // no folder: nothing is run
        return s;
    });
    // The six readings joined by "|"; the last two are empty, hence the two bars at the end.
    EXPECT_EQ(got.result, "#2190a4|#3daee9|#2190a4|#010203||");
}

TEST(Accent, WatcherSendsChangesOnly) {
    std::mutex m;
    // The first reading is only the starting point and is not sent. After that a value goes out
    // when it differs from the one before, so the six readings give three messages. An empty
    // reading is a change like any other.
    std::vector<std::string> readings = {"#111111", "#111111", "#222222", "", "", "#333333"};
    size_t next = 0;
    std::vector<std::string> sent;
    std::atomic<bool> stop{false};
    auto read = [&] {
        std::lock_guard lock(m);
        std::string v = readings[std::min(next, readings.size() - 1)];
        // Stop is set while the last reading is being taken, yet "#333333" is still expected, so
        // the loop must finish the round it is in.
        if (++next >= readings.size()) stop = true;
        return v;
    };
    testutil::LogCapture log;
    shell::accent_watch_loop(read, std::chrono::milliseconds(1),
                             [&](const std::string& c) -> std::expected<void, std::string> {
                                 sent.push_back(c);
                                 // A failed send is logged and the loop goes on; the second empty
                                 // reading does not make it try again.
                                 if (c.empty()) return std::unexpected("no main window");
                                 return {};
                             },
                             &stop);
    EXPECT_EQ(sent, (std::vector<std::string>{"#222222", "", "#333333"}));
    EXPECT_NE(log.all().find("WARN  quorvel_manager_lib::misc] system accent: no main window"), std::string::npos);
}
