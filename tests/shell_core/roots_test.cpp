/*
 * Checks how the program finds its folders and claims an instance slot, against real folders,
 * environment variables and file locks. Tests that change the environment, the current folder or
 * the user do so in a child process, which sends its findings back as text, so the test process
 * keeps its own state. A slot is held by a lock on a file under instances in the data root, and it
 * lasts as long as the process holding it; the slot tests therefore depend on which child is still
 * alive when the next one starts.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdlib>

#include "roots/instance_slot.hpp"
#include "roots/roots.hpp"
#include "roots/xdg_dirs.hpp"
#include "test_util.hpp"

using testutil::run_in_child;
using testutil::TempDir;

namespace {

// Flattens the folders to one line, because a child process returns its result as a string and one
// comparison then covers all these fields.
std::string describe(const roots::Roots& r) {
    return "app=" + r.app + " data=" + r.data + " html=" + r.html + " instance=" + r.instance +
           " slot=" + std::to_string(r.instance_index) + " disk=" + (r.html_on_disk ? "1" : "0");
}

// roots::Roots::resolve in a child with the given environment (nullptr unsets).
std::string resolve_with(std::initializer_list<std::pair<const char*, const char*>> env, bool hold = false,
                         std::function<void()>* release = nullptr) {
    // With hold set, the child stays alive after reporting and keeps its slot until the release
    // function is called. The caller has to keep that function to free the slot at a chosen
    // moment.
    auto child = run_in_child(
        [&] {
            for (auto [k, v] : env) v ? ::setenv(k, v, 1) : ::unsetenv(k);
            return describe(roots::Roots::resolve());
        },
        hold);
    if (release) *release = child.release;
    return child.result;
}

}  // namespace

TEST(Roots, DataRootFromEnvironmentIsNormalised) {
    TempDir t;
    std::string base = t.path.string();
    testutil::write_file(t / "y/html/index.html", "<html>");
    // The folder x does not exist, yet "/x/../y/" becomes "/y": the value is tidied as text,
    // without asking the file system. The app folder is the parent of the data root, and disk=1
    // comes from the index.html written above.
    EXPECT_EQ(resolve_with({{"VYR_DATA_ROOT", (base + "/x/../y/").c_str()}}),
              "app=" + base + " data=" + base + "/y html=" + base + "/y/html instance=" + base + "/y slot=0 disk=1");
    struct stat st {};
    EXPECT_EQ(::stat((t / "y/instances/0.lock").c_str(), &st), 0);
    // The lock file stays empty, since the lock on it marks the slot and not its contents.
    EXPECT_EQ(st.st_size, 0);
}

// An empty variable is not the current folder (from a desktop menu, usually the home folder): it counts
// as unset, and the program's folders go where they go without it.
TEST(Roots, EmptyDataRootVariableCountsAsUnset) {
    TempDir t;
    std::filesystem::create_directories(t / "cwd");
    auto got = run_in_child([&] {
        if (::chdir((t / "cwd").c_str()) != 0) return std::string("chdir");
        ::setenv("XDG_DATA_HOME", (t / "share").c_str(), 1);
        ::setenv("VYR_DATA_ROOT", "", 1);
        return describe(roots::Roots::resolve());
    });
    const std::string d = t / "share/com.quorvel.manager/data";
    EXPECT_EQ(got.result, "app=" + t / "share/com.quorvel.manager" + " data=" + d + " html=" + d + "/html instance=" + d +
                              " slot=0 disk=0");
    EXPECT_TRUE(std::filesystem::exists(d + "/instances/0.lock"));
    // Had the empty value been taken as a relative path, the instances folder would have appeared
    // in the current folder, so that one must still be empty.
    EXPECT_TRUE(std::filesystem::is_empty(t / "cwd"));
}

TEST(Roots, OtherFolders) {
    TempDir t;
    testutil::write_file(t / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    auto got = run_in_child([&] {
        ::setenv("VYR_DATA_ROOT", (t / "d").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (t / "cfg").c_str(), 1);
        ::setenv("HOME", "/home/u", 1);
        ::setenv("TMPDIR", "/var/tmp/x", 1);
        // Three rounds with different settings: first no download folder is configured, so the
        // documents folder stands in for it. Then the download entry wins and, with TMPDIR unset,
        // temp becomes /tmp. Without the user-dirs file there is no downloads folder at all.
        auto r = roots::Roots::resolve();
        std::string s = r.storage + "|" + r.temp + "|" + r.downloads.value_or("none");
        ::unsetenv("TMPDIR");
        testutil::write_file(t / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
        r = roots::Roots::resolve();
        s += "|" + r.temp + "|" + r.downloads.value_or("none");
        std::filesystem::remove(t / "cfg/user-dirs.dirs");
        s += "|" + roots::Roots::resolve().downloads.value_or("none");
        return s;
    });
    EXPECT_EQ(got.result, t / "cfg/com.quorvel.manager" + "|/var/tmp/x|/home/u/Docs|/tmp|/srv/dl|none");
}

TEST(Roots, UserDirsFile) {
    const char* text =
        "# comment\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "XDG_DOWNLOAD_DIR=$HOME/unquoted\n"
        "XDG_DOWNLOAD_DIR=\"relative\"\n"
        "  XDG_DOWNLOAD_DIR = \"$HOME/My\\ Downloads\"\n"
        "XDG_DOWNLOAD_DIR=\"/second\"\n"
        "XDG_MUSIC_DIR=\"$HOME/\"\n";
    EXPECT_EQ(roots::xdg::parse_user_dir(text, "DOWNLOAD", "/home/u"), "/home/u/My Downloads");
    EXPECT_EQ(roots::xdg::parse_user_dir(text, "MUSIC", "/home/u"), std::nullopt);
    EXPECT_EQ(roots::xdg::parse_user_dir(text, "DOCUMENTS", "/home/u"), std::nullopt);
}

TEST(Roots, DataRootCandidates) {
    TempDir t;
    testutil::write_file(t / "exe/data/html/index.html", "x");
    testutil::write_file(t / "src-parent/data/html/index.html", "x");
    // An html folder without index.html does not qualify, so the search moves on to the next
    // candidate.
    std::filesystem::create_directories(t / "nohtml/data/html");
    using In = roots::DataRootInputs;
    // The cases go down the order of preference: the environment value, data beside the program,
    // data beside the source folder, the user's data folder, and last the relative "data" when
    // nothing else is known.
    struct Case {
        In in;
        std::string want;
    } cases[] = {
        {In{"/srv/x/../y/", t / "exe/prog", "", "/home/u/.local/share"}, "/srv/y"},
        {In{std::nullopt, t / "exe/prog", t / "src-parent/src", "/h"}, t / "exe/data"},
        {In{std::nullopt, t / "nohtml/prog", t / "src-parent/src", "/h"}, t / "src-parent/data"},
        {In{std::nullopt, t / "nohtml/prog", t / "nohtml/src", "/h/share"}, "/h/share/com.quorvel.manager/data"},
        {In{std::nullopt, std::nullopt, "", std::nullopt}, "data"},
    };
    for (const auto& c : cases) EXPECT_EQ(roots::choose_data_root(c.in), c.want);
}

TEST(Roots, LexicalParent) {
    EXPECT_EQ(roots::lexical_parent("/srv/y"), "/srv");
    EXPECT_EQ(roots::lexical_parent("/srv"), "/");
    // A single relative name has the empty path as its parent, whereas "/" and "" have none;
    // callers have to tell an empty string from nullopt.
    EXPECT_EQ(roots::lexical_parent("data"), "");
    EXPECT_EQ(roots::lexical_parent("a/b/"), "a");
    EXPECT_EQ(roots::lexical_parent("/"), std::nullopt);
    EXPECT_EQ(roots::lexical_parent(""), std::nullopt);
}

TEST(InstanceSlots, SecondProcessGetsSlotOneAndFreedSlotsAreReused) {
    TempDir t;
    std::string d = t / "d";
    std::function<void()> release_first;
    // This child is held, so slot 0 is still locked when the next one resolves and has to take
    // slot 1 with its own folder under instances.
    EXPECT_EQ(resolve_with({{"VYR_DATA_ROOT", d.c_str()}}, true, &release_first),
              "app=" + t.path.string() + " data=" + d + " html=" + d + "/html instance=" + d + " slot=0 disk=0");
    EXPECT_EQ(resolve_with({{"VYR_DATA_ROOT", d.c_str()}}),
              "app=" + t.path.string() + " data=" + d + " html=" + d + "/html instance=" + d + "/instances/1 slot=1 disk=0");
    // The inode number shows whether the lock file is still the same one. A lock belongs to the
    // file that was opened, so if the name were given to a new file, two processes could each lock
    // "0.lock" and both believe they own the slot.
    struct stat before {};
    ::stat((d + "/instances/0.lock").c_str(), &before);
    release_first();
    EXPECT_NE(resolve_with({{"VYR_DATA_ROOT", d.c_str()}}).find("slot=0"), std::string::npos);
    struct stat after {};
    ::stat((d + "/instances/0.lock").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // reused, not recreated
}

TEST(InstanceSlots, AllSlotsTakenFallsBackToSlotZeroSilently) {
    TempDir t;
    std::string d = t / "d";
    std::filesystem::create_directories(d + "/instances");
    std::vector<int> held;
    for (uint32_t n = 0; n < roots::kInstanceSlots; ++n) {
        // A lock taken through one open of a file blocks a lock through another open of it. These
        // descriptors must therefore stay open until the child has tried each slot.
        int fd = ::open((d + "/instances/" + std::to_string(n) + ".lock").c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
    }
    auto got = run_in_child([&] {
        testutil::LogCapture log;
        uint32_t slot = roots::claim_instance_slot(d);
        return std::to_string(slot) + "|" + log.all();
    });
    EXPECT_EQ(got.result, "0|");
    for (int fd : held) ::close(fd);
}

TEST(InstanceSlots, UnusableFoldersFallBackWithAWarning) {
    TempDir t;
    testutil::write_file(t / "file", "x");
    // A folder with the name of the lock file cannot be opened for writing, which gives the second
    // failure below. The first comes from using a regular file as the data root, where no
    // instances folder can be made. Both end in slot 0.
    std::filesystem::create_directories(t / "d/instances/0.lock");
    auto got = run_in_child([&] {
        testutil::LogCapture log;
        std::string s = std::to_string(roots::claim_instance_slot(t / "file")) + "|";
        s += std::to_string(roots::claim_instance_slot(t / "d")) + "|";
        return s + log.all();
    });
    EXPECT_NE(got.result.find("0|0|"), std::string::npos) << got.result;
    EXPECT_NE(got.result.find("WARN  quorvel_manager_lib::paths] instances: cannot create " + t / "file/instances: Not a directory"),
              std::string::npos) << got.result;
    EXPECT_NE(got.result.find("instances: cannot open " + t / "d/instances/0.lock: Is a directory"), std::string::npos)
        << got.result;
}

TEST(Roots, UnusableDataRootIsExplained) {
    TempDir t;
    testutil::write_file(t / "file", "not a folder");
    struct Case {
        std::string root;
        std::optional<std::string> want;
    };
    // The check also creates what is missing, parents included, and returns nullopt when the
    // folder is usable.
    const Case cases[] = {
        {t / "file", "it is not a folder"},
        {t / "file/data", "it cannot be created: Not a directory"},
        {t / "new/data", std::nullopt},  // created
        {t.path.string(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(roots::data_root_problem(c.root), c.want) << c.root;
    EXPECT_TRUE(std::filesystem::is_directory(t / "new/data"));
}

// A home the user cannot write: the default data root can neither be created nor written into.
TEST(Roots, DataRootTheUserCannotWrite) {
    TempDir t;
    std::filesystem::create_directories(t / "home");
    std::filesystem::create_directories(t / "ro/data");
    ::chmod((t / "home").c_str(), 0555);
    ::chmod((t / "ro/data").c_str(), 0555);
    ::chmod(t.path.c_str(), 0755);
    auto got = run_in_child([&] {
        // Root writes anywhere: look at these folders as an ordinary user would. The temporary folder may
        // sit in a private folder that user cannot enter, so reach it through a descriptor opened first.
        int dir = ::open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return std::string("open failed");
        const std::string base = "/proc/self/fd/" + std::to_string(dir);
        // The group is changed first, because after giving up the root user the process may no
        // longer change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid failed");
        ::prctl(PR_SET_DUMPABLE, 1);  // a changed user makes /proc/self root's, closing the descriptor path
        // The first path has to be created below a folder without write permission, the second
        // exists but is read-only, so the two calls fail at different steps and give different
        // messages.
        auto a = roots::data_root_problem(base + "/home/.local/share/com.quorvel.manager/data");
        auto b = roots::data_root_problem(base + "/ro/data");
        return a.value_or("usable") + " | " + b.value_or("usable");
    });
    EXPECT_EQ(got.result, "it cannot be created: Permission denied | it cannot be written: Permission denied");
    ::chmod((t / "home").c_str(), 0755);
    ::chmod((t / "ro/data").c_str(), 0755);
}
