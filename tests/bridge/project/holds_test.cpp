#include <future>
#include <latch>
#include <thread>

#include "archive_fixture.hpp"
#include "bridge/project/project_lock.hpp"
#include "bridge/calls/project_ops.hpp"
#include "bridge/project/save_holds.hpp"

namespace bridge_test {
namespace {

using namespace std::chrono_literals;

class Holds : public HoldsTest {
protected:
    // Both values go in as one JSON array, the form in which the operation takes its arguments.
    bridge::OpResult write(const std::string& path, const std::string& text) {
        return bridge::op_writeFile(ctx_, nlohmann::json::array({path, text}));
    }
};

TEST_F(Holds, CountNeverGoesBelowZero) {
    EXPECT_EQ(*bridge::op_holdProject(ctx_, nlohmann::json::array()), true);
    EXPECT_EQ(*bridge::op_holdProject(ctx_, nlohmann::json::array()), true);
    EXPECT_EQ(bridge::save_holds().count(), 2u);
    // Three releases against two holds: the extra one must leave 0 and not wrap the unsigned
    // counter around.
    for (int i = 0; i < 3; ++i) bridge::release_project_hold();
    EXPECT_EQ(bridge::save_holds().count(), 0u);
}

TEST_F(Holds, WaitTimesOutWithAWarningAndDropsEveryHold) {
    LogCapture log;
    bridge::op_holdProject(ctx_, {});
    bridge::op_holdProject(ctx_, {});
    auto start = std::chrono::steady_clock::now();
    auto r = write("../project/x.json", "x");
    // Only a lower bound is checked, as a busy machine may add any amount of delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bridge::save_holds().count(), 0u);
    // A single warning that names 2 shows that both holds ended in one wait rather than one wait
    // each.
    EXPECT_EQ(log.count("WARN  quorvel_manager_lib::fs_ops] project folder: 2 save hold(s) timed out"), 1u);
    EXPECT_EQ(slurp(project() / "x.json"), "x");
}

TEST_F(Holds, ARefusedPathStillWaitsForTheHolds) {
    bridge::op_holdProject(ctx_, {});
    auto start = std::chrono::steady_clock::now();
    auto r = write("../../x", "x");
    // The path is refused, yet the call still lasts as long as the hold wait, so the refusal does
    // not cut the wait short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("path escapes data root: ../../x -> ")) << r.error();
}

TEST_F(Holds, WriteFilePaths) {
    // The relative path leaves the data root for the project folder next to it, and the missing
    // folder a is created on the way.
    ASSERT_TRUE(write("../project/a/b.json", "{}"));
    EXPECT_EQ(slurp(project() / "a/b.json"), "{}");
    // An empty text leaves an empty file; the old content must not remain.
    ASSERT_TRUE(write("../project/a/b.json", ""));
    EXPECT_EQ(slurp(project() / "a/b.json"), "");
    std::string abs = (base() / "abs/c.txt").string();
    ASSERT_TRUE(write(abs, "c"));
    EXPECT_EQ(slurp(abs), "c");
    // A regular file used as a parent folder makes the mkdir step fail, and the error names that
    // folder rather than the target.
    put(base() / "file", "");
    auto r = write((base() / "file/d.txt").string(), "d");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("mkdir " + (base() / "file").string() + ": ")) << r.error();
    // A trailing "/" names the same entry: its folder is created, not a folder of the file's name.
    r = write((base() / "t/name/").string(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("writeFile " + (base() / "t/name/").string() + ": ")) << r.error();
    EXPECT_TRUE(fs::is_directory(base() / "t"));
    EXPECT_FALSE(fs::exists(base() / "t/name"));
    r = bridge::op_writeFile(ctx_, nlohmann::json::array({"x"}));
    EXPECT_EQ(r.error(), "writeFile: missing string arg #1");
    fs::create_directories(project() / "dir");
    r = write("../project/dir", "d");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("writeFile " + (project() / "dir").string() + ": ")) << r.error();
}

TEST_F(Holds, ClearProjectKeepsOnlyAssets) {
    put(assets() / "a.png", "a");
    // These two names differ from assets only in case or by a suffix, so they show that the name
    // to keep is compared exactly.
    put(project() / "Assets/x", "x");
    put(project() / "assets.bak/y", "y");
    put(project() / "project.data", "{}");
    // The link points at the folder that holds the whole fixture; following it while deleting
    // would wipe out the test's own data.
    fs::create_directory_symlink(base(), project() / "link");
    EXPECT_EQ(*bridge::op_clearProject(ctx_, {}), true);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(project())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"assets"});
    EXPECT_EQ(slurp(assets() / "a.png"), "a");
    EXPECT_TRUE(fs::exists(base() / "data"));  // the link went, not what it points to

    fs::remove_all(project());
    // With the project folder gone the call still succeeds and creates it again, empty.
    EXPECT_EQ(*bridge::op_clearProject(ctx_, {}), true);
    EXPECT_TRUE(fs::is_directory(project()));
}

// A save job that holds ProjectLock (gated by a latch) keeps writeFile waiting, even past the hold wait.
TEST_F(Holds, WriteFileWaitsForTheLockHolder) {
    bridge::set_hold_wait_limit(5000ms);
    bridge::op_holdProject(ctx_, {});
    // One latch tells the test that the lock is taken, the other keeps the job holding it until
    // the check has run.
    std::latch locked(1), go(1);
    std::thread job([&] {
        auto lock = bridge::lock_project();
        locked.count_down();
        go.wait();
        put(project() / "order", "job");
        // Released while the lock is still held, so a writer freed from the hold must still wait
        // for the lock, which goes at the end of the scope.
        bridge::release_project_hold();
    });
    // Starting the writer earlier could let it run ahead of the lock, and then only the hold would
    // be tested.
    locked.wait();
    auto writer = std::async(std::launch::async, [&] { return write("../project/order", "writeFile"); });
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    go.count_down();
    ASSERT_TRUE(writer.get());
    job.join();
    EXPECT_EQ(slurp(project() / "order"), "writeFile");  // written after the job's file
    EXPECT_EQ(bridge::save_holds().count(), 0u);
}

}  // namespace
}  // namespace bridge_test
