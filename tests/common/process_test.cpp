#include "common/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace fs = std::filesystem;

namespace {

struct ProgramDirs : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("qm-process-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(root);
        test_support::put(root / "a/tool", "#!/bin/sh\nexit 3\n");
        fs::permissions(root / "a/tool", fs::perms::owner_all);
        test_support::put(root / "b/tool", "not executable");
        fs::create_directories(root / "c/tool");   // a folder of that name is no program
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(ProgramDirs, SearchSkipsEmptyRelativeAndNonExecutableEntries) {
    std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();
    struct Case {
        std::string path_list;
        std::optional<std::string> want;
    } cases[] = {
        {a, a + "/tool"},
        {b + ":" + c + ":" + a, a + "/tool"},
        {a + "/", a + "/tool"},
        {"", std::nullopt},
        {":.:a:" + b, std::nullopt},   // empty and relative entries would run the current folder's files
        {"::" + a, a + "/tool"},
    };
    for (const auto& k : cases) EXPECT_EQ(common::find_program_in("tool", k.path_list), k.want) << k.path_list;
    EXPECT_EQ(common::find_program_in("a/tool", root.string()), std::nullopt);
    EXPECT_EQ(common::find_program_in("", a), std::nullopt);
}

TEST_F(ProgramDirs, RunWaitGivesTheExitStatus) {
    auto r = common::run_wait((root / "a/tool").string(), {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 3);
    EXPECT_FALSE(common::run_wait((root / "b/tool").string(), {}).has_value());
}

// A descriptor the program holds without close-on-exec (a socket a library opened, say) stays out of the
// programs it starts, so closing it here really closes it.
TEST_F(ProgramDirs, StartedProgramsGetOnlyTheStandardStreams) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);   // no O_CLOEXEC
    ASSERT_GE(fd, 3);
    int high = ::dup2(fd, 200);
    ASSERT_EQ(high, 200);
    auto probe = [&](int n) {
        return common::run_wait("/bin/sh", {"-c", "test -e /proc/self/fd/" + std::to_string(n)});
    };
    auto low_seen = probe(fd), high_seen = probe(high), stderr_seen = probe(2);
    ::close(high);
    ::close(fd);
    ASSERT_TRUE(low_seen && high_seen && stderr_seen);
    EXPECT_EQ(*low_seen, 1) << "descriptor " << fd << " reached the child";
    EXPECT_EQ(*high_seen, 1) << "descriptor 200 reached the child";
    EXPECT_EQ(*stderr_seen, 0);
}

}  // namespace

// Started with a low soft limit on open files (as desktop sessions often give), the process raises it to
// the hard limit.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < 512) GTEST_SKIP() << "hard limit too low here: " << old.rlim_max;
    rlimit low{256, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto raised = common::raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(raised) << raised.error().message();
    EXPECT_EQ(*raised, static_cast<unsigned long>(old.rlim_max));
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
}
