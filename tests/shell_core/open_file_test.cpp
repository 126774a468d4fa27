/*
 * Checks how the program picks one file to open from its arguments, using real files in a
 * temporary folder. The table test calls the search directly with a list of arguments and a
 * current folder; the other tests hand a whole argv, program name first, to
 * OpenFileState::from_args and then take the stored path out. The first argument that names an
 * existing file wins. Where messages matter, the LogCapture is created before from_args, because
 * the search and its logging happen there and not when the path is taken.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/open_file.hpp"
#include "test_util.hpp"

using testutil::TempDir;

namespace {
std::optional<std::string> find(std::vector<std::string> args, const std::string& cwd) {
    return shell::find_startup_file(args, cwd);
}
}  // namespace

TEST(StartupFile, CommandLineRules) {
    TempDir t;
    const std::string c = t.path.string();
    testutil::write_file(t / "project.vyr", "x");
    testutil::write_file(t / "my plan.vyr", "x");
    testutil::write_file(t / "sub/x.vyr", "x");
    std::filesystem::create_directories(t / "folder");
    std::filesystem::create_symlink(t / "project.vyr", t / "link.vyr");
    // Paths are joined to the folder but not tidied or resolved: "./sub/x.vyr" keeps its "./", and
    // link.vyr is not replaced by its target. In file URLs %20 becomes a space and %2F a slash,
    // while %00 and the cut-off %2 make the argument unusable. A host is accepted when it is empty
    // or localhost.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> want;
    } cases[] = {
        {{"--verbose", "project.vyr"}, c + "/project.vyr"},
        {{"missing.vyr", "project.vyr"}, c + "/project.vyr"},
        {{"folder", "", "-project.vyr"}, std::nullopt},
        {{"./sub/x.vyr"}, c + "/./sub/x.vyr"},
        {{"link.vyr"}, c + "/link.vyr"},
        {{c + "/sub/x.vyr"}, c + "/sub/x.vyr"},
        {{"file://" + c + "/my%20plan.vyr"}, c + "/my plan.vyr"},
        {{"file://localhost" + c + "/project.vyr"}, c + "/project.vyr"},
        {{"file://example.com" + c + "/project.vyr", "file:not-a-path"}, std::nullopt},
        {{"file:project.vyr"}, std::nullopt},  // a bad URL is never tried as a plain path
        {{"file://" + c + "/my%20plan.vyr?x=1#top"}, c + "/my plan.vyr"},  // query and fragment are no path
        {{"file://" + c + "%2Fmy%20plan.vyr"}, c + "/my plan.vyr"},
        {{"file://" + c + "/a%00.vyr", "file://" + c + "/my%2"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& k : cases) {
        // Brackets around each argument keep an empty one visible as [] in a failure message.
        std::string label;
        for (const auto& a : k.args) label += "[" + a + "]";
        EXPECT_EQ(find(k.args, c), k.want) << label;
    }
    // Without a current folder a relative argument is tried as it is.
    EXPECT_EQ(find({c + "/project.vyr"}, ""), c + "/project.vyr");
}

TEST(StartupFile, TakenOnce) {
    TempDir t;
    testutil::write_file(t / "a.vyr", "x");
    std::vector<std::string> argv = {"quorvel-manager", "-x", t / "a.vyr"};
    testutil::LogCapture log;
    auto state = shell::OpenFileState::from_args(argv);
    EXPECT_NE(log.all().find("INFO  quorvel_manager_lib::open_file] open file: " + t / "a.vyr"), std::string::npos);
    EXPECT_FALSE(state.taken());
    // The path is handed out once: the first call returns it as a JSON string and flips taken(),
    // the second returns JSON null, the same answer as a start without a file argument.
    EXPECT_EQ(shell::take_startup_file(state), nlohmann::json(t / "a.vyr"));
    EXPECT_TRUE(state.taken());
    EXPECT_EQ(shell::take_startup_file(state), nlohmann::json(nullptr));

    std::vector<std::string> none = {"quorvel-manager"};
    auto empty = shell::OpenFileState::from_args(none);
    EXPECT_EQ(shell::take_startup_file(empty), nlohmann::json(nullptr));
}

// An argument that was meant as a file and names none is not dropped silently; options are no files.
TEST(StartupFile, ArgumentsNamingNoFileAreNamed) {
    TempDir t;
    testutil::write_file(t / "a.vyr", "x");
    std::filesystem::create_directories(t / "folder");
    std::vector<std::string> argv = {"quorvel-manager", "--verbose", "", t / "missing.vyr", t / "folder",
                                     "file://example.com/x.vyr", t / "a.vyr", t / "after.vyr"};
    testutil::LogCapture log;
    auto state = shell::OpenFileState::from_args(argv);
    EXPECT_EQ(shell::take_startup_file(state), nlohmann::json(t / "a.vyr"));
    const std::string all = log.all();
    const std::string warn = "WARN  quorvel_manager_lib::open_file] not opening ";
    EXPECT_NE(all.find(warn + t / "missing.vyr: No such file or directory"), std::string::npos) << all;
    EXPECT_NE(all.find(warn + t / "folder: it is a folder"), std::string::npos) << all;
    EXPECT_NE(all.find(warn + "file://example.com/x.vyr: not the address of a file on this computer"), std::string::npos)
        << all;
    EXPECT_EQ(all.find("verbose"), std::string::npos) << all;
    EXPECT_EQ(all.find("after.vyr"), std::string::npos) << all;  // not looked at once a file was found
    // Three arguments are expected to warn: the missing file, the folder and the foreign URL. The
    // ++at moves past the match just found; without it the search would find the same "WARN"
    // forever.
    size_t warns = 0;
    for (size_t at = 0; (at = all.find("WARN", at)) != std::string::npos; ++at) ++warns;
    EXPECT_EQ(warns, 3u) << all;
}

TEST(StartupFile, InvalidUtf8PathIsStoredLossy) {
    TempDir t;
    // The byte 0xff cannot occur in UTF-8. The file is still found under its real name, but the
    // stored text has U+FFFD (EF BF BD) in its place, so that text no longer names the file on
    // disk.
    std::string name = t / "bad\xff.vyr";
    testutil::write_file(name, "x");
    std::vector<std::string> argv = {"prog", name};
    auto state = shell::OpenFileState::from_args(argv);
    EXPECT_EQ(state.take(), t / "bad\xEF\xBF\xBD.vyr");
}
