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

TEST_F(FileIo, SymlinkIsWrittenThrough) {
    auto target = dir_ + "/t.txt";
    auto link = dir_ + "/l.txt";
    ASSERT_TRUE(common::write_file_replace(target, "x"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(common::write_file_replace(link, "through"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(*common::read_file(target), "through");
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
