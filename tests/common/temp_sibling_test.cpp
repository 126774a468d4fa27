#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/temp_sibling.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

class TempSiblingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-sibling-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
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
        EXPECT_EQ(entries(), 2u);
    }  // dropped
    EXPECT_EQ(entries(), 1u);
    {
        auto t = common::TempSibling::create(dest, ".fast.part");
        ASSERT_TRUE(t->write("x"));
        t->discard();
        EXPECT_EQ(entries(), 1u);
        EXPECT_FALSE(t->write("y"));
    }
    {
        auto t = common::TempSibling::create(dest, ".part");
        common::remove_open_temp_siblings();  // the process ends mid-transfer
        EXPECT_EQ(entries(), 1u);
    }
    // A commit that cannot rename (dest is a folder with content) removes the file and keeps the folder.
    fs::create_directories(dir_ + "/d/x");
    auto t = common::TempSibling::create(dir_ + "/d", ".part");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->commit());
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(test_support::slurp(dest), "good");
}

TEST_F(TempSiblingTest, RefusesUnusablePaths) {
    EXPECT_FALSE(common::TempSibling::create("", ".part"));
    EXPECT_FALSE(common::TempSibling::create(std::string("a\0b", 3), ".part"));
    EXPECT_FALSE(common::TempSibling::create(dir_ + "/missing/db", ".part"));
}
