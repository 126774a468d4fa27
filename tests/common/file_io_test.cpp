#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file_io.hpp"
#include "support/private_mount.hpp"

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-fileio-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        fs::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(FileIo, ReplaceKeepsModeAndLeavesNoTemp) {
    auto p = dir_ + "/a.txt";
    ASSERT_TRUE(common::write_file_replace(p, "old"));
    ::chmod(p.c_str(), 0640);
    ASSERT_TRUE(common::write_file_replace(p, "new content"));
    EXPECT_EQ(*common::read_file(p), "new content");
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileIo, FailedReplaceLeavesOldContent) {
    // A write that fails midway (file size limit) must leave the old file whole and no temporary behind.
    auto p = dir_ + "/a.txt";
    ASSERT_TRUE(common::write_file_replace(p, "good"));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = common::write_file_replace(p, std::string(64 * 1024, 'x'));
        ::_exit(r ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "oversized write reported success";
    EXPECT_EQ(*common::read_file(p), "good");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A destination that is a symbolic link (or a chain of them) keeps being that link: the file it ends on is
// replaced through a sibling in that file's own folder, keeping its mode. A link to nothing yet makes the file.
TEST_F(FileIo, SymlinkChainReplacesItsTargetThroughASibling) {
    fs::create_directories(dir_ + "/a");
    fs::create_directories(dir_ + "/b");
    const auto target = dir_ + "/b/t.txt";
    ASSERT_TRUE(common::write_file_replace(target, "x"));
    ::chmod(target.c_str(), 0640);
    struct stat before {};
    ::stat(target.c_str(), &before);
    ASSERT_EQ(::symlink("../b/t.txt", (dir_ + "/a/rel").c_str()), 0);        // relative to its folder
    ASSERT_EQ(::symlink((dir_ + "/a/rel").c_str(), (dir_ + "/abs").c_str()), 0);  // absolute, to a link
    ASSERT_TRUE(common::write_file_replace(dir_ + "/abs", "through"));
    EXPECT_EQ(*common::read_file(target), "through");
    EXPECT_TRUE(fs::is_symlink(dir_ + "/abs"));
    EXPECT_EQ(fs::read_symlink(dir_ + "/a/rel"), "../b/t.txt");
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not the old one rewritten
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/b"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/a"), fs::directory_iterator()), 1);

    ASSERT_EQ(::symlink("b/new.txt", (dir_ + "/dangling").c_str()), 0);
    ASSERT_TRUE(common::write_file_replace(dir_ + "/dangling", "made"));
    EXPECT_EQ(*common::read_file(dir_ + "/b/new.txt"), "made");
    EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling"));

    ASSERT_EQ(::symlink("loop2", (dir_ + "/loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (dir_ + "/loop2").c_str()), 0);
    EXPECT_EQ(common::write_file_replace(dir_ + "/loop1", "y").error(), std::errc::too_many_symbolic_link_levels);
}

// A write through a link that fails (the disk fills) leaves the link's target whole, as it does a plain
// file. On a 4 MiB file system of its own (needs root).
TEST_F(FileIo, FailedWriteThroughALinkKeepsTheTarget) {
    const std::string small = dir_ + "/small";
    fs::create_directories(small);
    auto outcome = test_support::in_private_mount(small, "size=4m", [&]() -> std::string {
        std::string old(1800000, 'o'), report;
        for (const std::string dest : {"t.bin", "l.bin"}) {
            if (!common::write_file_replace(small + "/t.bin", old)) return "cannot write the old content";
            if (dest == "l.bin" && ::symlink("t.bin", (small + "/l.bin").c_str()) != 0) return "cannot make the link";
            auto r = common::write_file_replace(small + "/" + dest, std::string(6000000, 'n'));
            if (r || r.error() != std::errc::no_space_on_device)
                report += dest + ": " + (r ? std::string("succeeded") : r.error().message()) + "\n";
            auto now = common::read_file(small + "/t.bin");
            if (!now || *now != old) report += dest + ": the old content is gone\n";
            const auto left = std::distance(fs::directory_iterator(small), fs::directory_iterator());
            if (left != (dest == "l.bin" ? 2 : 1)) report += dest + ": " + std::to_string(left) + " entries\n";
        }
        if (!fs::is_symlink(small + "/l.bin")) report += "the link is gone\n";
        return report;
    });
    if (!outcome) GTEST_SKIP() << outcome.error();
    EXPECT_EQ(*outcome, "");
}

TEST_F(FileIo, NulNamesNoFile) {
    std::string p = dir_ + "/a.txt";
    ASSERT_TRUE(common::write_file_replace(p, "x"));
    std::string with_nul = p + std::string("\0zzz", 4);
    EXPECT_FALSE(common::read_file(with_nul));
    EXPECT_FALSE(common::write_file_replace(with_nul, "y"));
    EXPECT_EQ(*common::read_file(p), "x");
}

TEST_F(FileIo, ReadErrors) {
    EXPECT_EQ(common::read_file(dir_ + "/missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(common::read_file(dir_).error(), std::errc::is_a_directory);
    // A fifo with no writer would block a plain read forever; a device may never end.
    auto fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(common::read_file(fifo).error(), std::errc::invalid_argument);
    EXPECT_EQ(common::read_file("/dev/zero").error(), std::errc::invalid_argument);
    // The block reader refuses the same entries the same way.
    auto blocks = [](const std::string& p) { return common::read_file_blocks(p, 4096, [](std::string_view) {}); };
    EXPECT_EQ(blocks(dir_ + "/missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(blocks(dir_).error(), std::errc::is_a_directory);
    EXPECT_EQ(blocks(fifo).error(), std::errc::invalid_argument);
    // Trailing "/" and "." name the same entry: the parent of a/b/ is a.
    for (auto [in, out] : {std::pair{"a/b/", "a"}, {"/x", "/"}, {"x", ""}, {"a/b/.", "a"}, {"/", ""}})
        EXPECT_EQ(common::parent_folder(in), out) << in;
    ASSERT_TRUE(common::create_parent_dirs(dir_ + "/x/y/z.txt"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/x/y"));
}

TEST_F(FileIo, ReadsWholeFilesOfEverySize) {
    // Sizes around the block and the first guess; /proc files report size 0 yet have content.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{(3u << 20) + 7}}) {
        std::string content(n, '\0');
        for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 131 + i / 7);
        auto p = dir_ + "/f" + std::to_string(n);
        ASSERT_TRUE(common::write_file_replace(p, content));
        EXPECT_EQ(*common::read_file(p), content) << n;
        std::string joined;
        bool small = true;
        ASSERT_TRUE(common::read_file_blocks(p, 1u << 20, [&](std::string_view b) {
            small = small && !b.empty() && b.size() <= (1u << 20);
            joined += b;
        }));
        EXPECT_TRUE(small) << n;
        EXPECT_EQ(joined, content) << n;
    }
    auto status = common::read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
}
