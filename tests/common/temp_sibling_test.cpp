/*
 * Checks that a file written through a temporary file in the same folder is either replaced whole
 * or left alone, and that no temporary outlives its use. Each test works in its own new folder and
 * judges the result by the folder's entries as well as by the destination's content. Writers that
 * must be interrupted run in forked children, which report through a pipe once they are midway, so
 * the parent acts only when the temporary exists. The last two tests cover the cleaning up of
 * leftovers, first with killed writers and then with made-up names.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/temp_sibling.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

class TempSiblingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/qm-sibling-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Counts hidden files too, but does not look inside subfolders, so a folder with content
    // counts as one.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
    std::string dir_;
};

TEST_F(TempSiblingTest, CommitReplacesDestWithNewMode) {
    auto dest = dir_ + "/db";
    test_support::put(dest, "old");
    ::chmod(dest.c_str(), 0600);
    auto t = common::TempSibling::create(dest, ".part");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->path().starts_with(dest + "."));
    EXPECT_TRUE(t->path().ends_with(".part"));
    ASSERT_TRUE(t->write("new "));
    ASSERT_TRUE(t->write("content"));
    EXPECT_EQ(test_support::slurp(dest), "old");  // untouched until the commit
    ASSERT_TRUE(t->commit());
    EXPECT_EQ(test_support::slurp(dest), "new content");
    struct stat st {};
    ::stat(dest.c_str(), &st);
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the expected mode is 0644: the old file's 0600 is not carried over.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(TempSiblingTest, EveryOtherWayOutRemovesTheFile) {
    auto dest = dir_ + "/db";
    test_support::put(dest, "good");
    {
        auto t = common::TempSibling::create(dest, ".part");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->write("half"));
        // The destination and the unfinished temporary.
        EXPECT_EQ(entries(), 2u);
    }  // dropped
    EXPECT_EQ(entries(), 1u);
    {
        auto t = common::TempSibling::create(dest, ".fast.part");
        ASSERT_TRUE(t->write("x"));
        // After a discard the object still exists but takes no more data, so the later write must
        // fail rather than bring the file back.
        t->discard();
        EXPECT_EQ(entries(), 1u);
        EXPECT_FALSE(t->write("y"));
    }
    // A commit that cannot rename (dest is a folder with content) removes the file and keeps the folder.
    fs::create_directories(dir_ + "/d/x");
    // Creating works even though the destination is a folder, because the temporary sits beside
    // it; only the rename in commit fails.
    auto t = common::TempSibling::create(dir_ + "/d", ".part");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->commit());
    // The entries are db and d. Since t is still alive here, commit itself must have removed the
    // temporary, not the destructor.
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(test_support::slurp(dest), "good");
}

// A process that ends normally while writers are midway (a download's part file, a file being replaced on
// another thread) leaves neither temporary behind and the destinations as they were; once it is ending, no
// writer starts.
TEST_F(TempSiblingTest, EndingTheProcessRemovesTheFilesOfRunningWriters) {
    const std::string dest = dir_ + "/db", other = dir_ + "/settings.json";
    test_support::put(dest, "good");
    test_support::put(other, "good");
    // Runs the body in a forked child and returns its exit code, or 128 plus the signal number if
    // a signal ended it, such as 137 for SIGKILL. The child leaves through _exit so that it does
    // not carry on with the parent's tests.
    auto in_child = [](const std::function<int()>& body) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    // Codes 10 to 12 tell which preparation step failed; only end_process can give the expected 3.
    EXPECT_EQ(in_child([&] {
                  auto part = common::TempSibling::create(dest, ".part");
                  if (!part || !part->write("half")) return 10;
                  int ready[2];
                  if (::pipe(ready) != 0) return 11;
                  std::thread([&] {
                      (void)common::replace_file_with(other, std::nullopt, [&](int fd) -> std::expected<void, std::error_code> {
                          common::write_all(fd, "half");
                          (void)!::write(ready[1], "r", 1);
                          ::pause();  // midway for good
                          return {};
                      });
                  }).detach();
                  char byte = 0;
                  // Four entries are the two destinations plus one temporary for each writer. The
                  // byte from the pipe guarantees that the second temporary exists before the
                  // count.
                  if (::read(ready[0], &byte, 1) != 1 || entries() != 4) return 12;
                  // At this point part is still open and the other thread never returns from
                  // pause, so the cleanup cannot rely on either writer finishing.
                  common::end_process(3);
              }),
              3);
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(test_support::slurp(dest), "good");
    EXPECT_EQ(test_support::slurp(other), "good");

    // The refusal to start writers lasts beyond the call, so it is tried in a child, where it
    // cannot affect later tests in this process.
    EXPECT_EQ(in_child([&] {
                  common::remove_running_temps();
                  auto part = common::TempSibling::create(dest, ".part");
                  if (part || part.error() != std::errc::operation_canceled) return 20;
                  if (common::write_file_replace(other, "new")) return 21;
                  return entries() == 2u ? 0 : 22;
              }),
              0);
    EXPECT_EQ(test_support::slurp(other), "good");
}

TEST_F(TempSiblingTest, RefusesUnusablePaths) {
    EXPECT_FALSE(common::TempSibling::create("", ".part"));
    // The explicit length keeps the NUL inside the path; without it the name would just be "a".
    EXPECT_FALSE(common::TempSibling::create(std::string("a\0b", 3), ".part"));
    EXPECT_FALSE(common::TempSibling::create(dir_ + "/missing/db", ".part"));
}

// A writer killed midway leaves its temporary file; the next write to the same destination removes it, but
// neither the file of a writer still running (it holds the lock) nor files that only look alike. The same for
// every writer that replaces a file through a temporary sibling.
TEST_F(TempSiblingTest, NextWriteRemovesWhatAKilledWriterLeft) {
    using Midway = std::function<void()>;
    // Each write function calls midway when half of the data is written and the temporary exists.
    // A midway that pauses freezes the writer there, and an empty one lets it complete.
    struct Writer {
        std::string name;
        std::function<void(const std::string& dest, const Midway& midway)> write;
    };
    const Writer writers[] = {
        {"part file",
         [](const std::string& dest, const Midway& midway) {
             auto t = common::TempSibling::create(dest, ".part");
             ASSERT_TRUE(t);
             ASSERT_TRUE(t->write("half"));
             midway();
             ASSERT_TRUE(t->commit());
         }},
        {"file replaced",
         [](const std::string& dest, const Midway& midway) {
             ASSERT_TRUE(common::replace_file_with(dest, std::nullopt, [&](int fd) -> std::expected<void, std::error_code> {
                 common::write_all(fd, "half");
                 midway();
                 return {};
             }));
         }},
    };
    for (const auto& w : writers) {
        const std::string dest = dir_ + "/file.bin";
        test_support::put(dest, "good");
        // The first three miss the form by a non-hex or too short middle part or a different
        // ending. The last two have the right form but belong to another destination, other.bin.
        const std::vector<std::string> lookalikes = {"file.bin.notes.part", ".file.bin.tmp-XYZ", "file.bin.0a1b.partial",
                                                     "other.bin.0a1b2c3d4e5f.part", ".other.bin.tmp-0a1b2c3d4e5f"};
        for (const auto& name : lookalikes) test_support::put(dir_ + "/" + name, "not ours");
        auto names = [&] {
            std::vector<std::string> out;
            for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
            // Directory order is unspecified, while set_difference and the comparison of whole
            // lists below need sorted names.
            std::sort(out.begin(), out.end());
            return out;
        };
        // Two writers stop midway in processes of their own; one is killed, the other keeps running.
        auto start_writer = [&]() -> pid_t {
            int ready[2];
            if (::pipe(ready) != 0) return -1;
            pid_t pid = ::fork();
            if (pid == 0) {
                w.write(dest, [&] {
                    (void)!::write(ready[1], "r", 1);
                    ::pause();
                });
                ::_exit(0);
            }
            // Blocks until the child has reached its midway point, so its temporary is in the
            // folder when the process id is returned.
            char byte = 0;
            (void)!::read(ready[0], &byte, 1);
            ::close(ready[0]);
            ::close(ready[1]);
            return pid;
        };
        const auto before = names();
        pid_t killed = start_writer();
        ASSERT_GT(killed, 0);
        // Taken before the second writer starts, so that the difference from before is exactly the
        // first writer's temporary.
        const auto with_killed = names();
        // The second writer starts while the first is still alive. Started after the kill, it
        // would remove the leftover itself and there would be nothing for the write under test to
        // clean.
        pid_t running = start_writer();
        ASSERT_GT(running, 0);
        ::kill(killed, SIGKILL);
        ::waitpid(killed, nullptr, 0);
        std::vector<std::string> left;
        std::set_difference(with_killed.begin(), with_killed.end(), before.begin(), before.end(), std::back_inserter(left));
        ASSERT_EQ(left.size(), 1u) << w.name;
        auto all = names();
        ASSERT_EQ(all.size(), before.size() + 2) << w.name;

        // This write runs to its end in the test process, so "half" is the complete new content of
        // the destination.
        w.write(dest, [] {});
        EXPECT_EQ(test_support::slurp(dest), "half") << w.name;
        auto after = names();
        EXPECT_EQ(std::count(after.begin(), after.end(), left[0]), 0) << w.name << ": " << left[0];
        EXPECT_EQ(after.size(), before.size() + 1) << w.name;   // the running writer's file
        for (const auto& name : lookalikes) EXPECT_EQ(std::count(after.begin(), after.end(), name), 1) << w.name << ": " << name;

        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);
        // With the second writer dead too, its file is now a leftover, and one more write must
        // bring the folder back to the names it began with.
        w.write(dest, [] {});
        EXPECT_EQ(names(), before) << w.name;
        for (const auto& name : lookalikes) fs::remove(dir_ + "/" + name);
    }
}

// A writer removes only the leftovers it could have made itself: its exact name form ("{dest}.{12 hex
// digits}{suffix}" for a download, ".{name}.tmp-{12 hex digits}" for a replaced file), lock free. Anything
// else beside the destination is the user's, however close it comes.
TEST_F(TempSiblingTest, CleaningRemovesOnlyNamesWritersMake) {
    // The values index both writers and kinds and are compared with removed_by, so all of them
    // have to keep the same order.
    enum Kind { stream, fast, replaced };
    // The first two create a temporary and drop it at once without a commit, which shows that
    // cleaning already happens on creation.
    const std::function<void(const std::string&)> writers[] = {
        [](const std::string& dest) { ASSERT_TRUE(common::TempSibling::create(dest, ".part")); },
        [](const std::string& dest) { ASSERT_TRUE(common::TempSibling::create(dest, ".fast.part")); },
        [](const std::string& dest) { ASSERT_TRUE(common::write_file_replace(dest, "new")); },
    };
    const char* kinds[] = {"stream download", "fast download", "replaced file"};
    struct Case {
        std::string name;
        int removed_by = -1;  // the writer kind whose leftover it is; -1: the user's
    };
    // The two download suffixes must not be confused: a ".fast.part" leftover stays when a ".part"
    // writer cleans, and the other way round. The near misses have 11, 13 or 32 digits, capital
    // letters, an extra ending or another destination's name.
    const std::vector<Case> cases = {
        {"project.vyr.0123456789ab.part", stream},
        {"project.vyr.fedcba987654.fast.part", fast},
        {".project.vyr.tmp-0123456789ab", replaced},
        // The user's files.
        {"project.vyr.2024.part"},
        {"project.vyr.beef.fast.part"},
        {"project.db.cafe.part"},
        {"project.db.0123456789ab.part"},
        {"project.vyr.0123456789a.part"},
        {"project.vyr.0123456789abc.part"},
        {"project.vyr.0123456789AB.part"},
        {"project.vyr.0123456789ab.part.bak"},
        {"project.vyr.0123456789ab.partial"},
        {"project.vyr..part"},
        {"project.vyr.0123456789abcdef0123456789abcdef.part"},
        {".project.vyr.tmp-2024"},
        {".project.vyr.tmp-0123456789a"},
        {".project.vyr.tmp-0123456789abc"},
        {".project.vyr.tmp-0123456789ab.bak"},
        {".project.db.tmp-0123456789ab"},
    };
    for (int kind : {stream, fast, replaced}) {
        const std::string dest = dir_ + "/project.vyr";
        test_support::put(dest, "good");
        for (const auto& c : cases) test_support::put(dir_ + "/" + c.name, "not ours to remove");
        writers[kind](dest);
        for (const auto& c : cases) {
            // The default of -1 equals no kind, so the user's files are expected to survive every
            // round.
            const bool ours = c.removed_by == kind;
            EXPECT_EQ(fs::exists(dir_ + "/" + c.name), !ours) << kinds[kind] << ": " << c.name;
        }
        // Emptying the folder keeps one round's files from affecting the next; it is made again
        // under the same path because dir_ stays in use.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}
