/*
 * Checks save jobs that are prepared first and run later, and how they interact with save holds
 * and the project lock. A job is built either from a raw body, a path line followed by the JSON,
 * or from plain arguments; running it writes project.data first and the archive second. The hold
 * counter is shared by the whole process, so the tests set it up themselves and compare it
 * afterwards. Two tests bring in writeFile to show that it waits for holds, whether they are
 * released by a job or run out.
 */
#include <future>
#include <thread>

#include "archive_fixture.hpp"
#include "bridge/project/archive_load.hpp"
#include "bridge/project/background_save.hpp"
#include "bridge/project/project_lock.hpp"
#include "bridge/calls/project_ops.hpp"
#include "bridge/project/save_holds.hpp"

namespace bridge_test {
namespace {

using namespace std::chrono_literals;

class BackgroundSave : public HoldsTest {
protected:
    std::string archive() const { return (base() / "s.vyr").string(); }
};

// Every save_project_raw call releases exactly one hold, whatever its outcome.
TEST_F(BackgroundSave, OneReleasePerRawCall) {
    // A raw body is the archive path, one line feed, then the JSON.
    const std::optional<std::string> good = archive() + "\n{}";
    struct Case {
        const char* name;
        host::Headers headers;
        std::optional<std::string> body;
        bool ok;
        bool run;  // run the job (else discard it unrun)
    } cases[] = {
        {"no header", {}, good, true, true},
        {"header 0", {{"x-vyr-hold", "0"}}, good, true, true},
        {"header true", {{"x-vyr-hold", "true"}}, good, true, true},
        {"header 1 and space", {{"x-vyr-hold", "1 "}}, good, true, true},
        {"header 1, job run", {{"x-vyr-hold", "1"}}, good, true, true},
        {"header 1, job discarded", {{"x-vyr-hold", "1"}}, good, true, false},
        {"mixed-case header name", {{"X-Vyr-Hold", "1"}}, good, true, true},
        {"json instead of raw", {{"x-vyr-hold", "1"}}, std::nullopt, false, false},
        {"not utf-8", {{"x-vyr-hold", "1"}}, std::string("/p\n\xff"), false, false},
        {"no path line", {{"x-vyr-hold", "1"}}, std::string("/p"), false, false},
        {"no path line, no header", {}, std::string("/p"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drop_all_holds();
        // Starting from two makes both mistakes visible: releasing nothing would leave 2 and
        // releasing twice would leave 0, while the right answer is 1.
        hold(2);
        {
            // The job lives in an inner scope so that it is destroyed before the final count. In
            // the discarded case, destruction is the only thing left that can release the hold.
            auto job = bridge::save_job_from_raw(roots_, c.body, c.headers);
            ASSERT_EQ(job.has_value(), c.ok);
            if (c.ok && c.run) {
                auto status = bridge::save_project_job(*job);
                EXPECT_EQ(status, "{\"status\":\"ok\",\"path\":\"" + archive() + "\",\"name\":\"s.vyr\"}");
                EXPECT_EQ(bridge::save_holds().count(), 1u);
                bridge::save_project_job(*job);  // a second run releases nothing more
            }
        }
        EXPECT_EQ(bridge::save_holds().count(), 1u);
    }
    drop_all_holds();
    // This call fails and would release a hold, but there is none left to take.
    auto job = bridge::save_job_from_raw(roots_, std::string("/p"), {});
    EXPECT_EQ(bridge::save_holds().count(), 0u);  // stays at 0
}

TEST_F(BackgroundSave, RawBodyErrorTexts) {
    auto e = bridge::save_job_from_raw(roots_, std::nullopt, {});
    EXPECT_EQ(e.error(), "saveProject: expected a raw body");
    e = bridge::save_job_from_raw(roots_, std::string("a\xC3"), {});
    // Byte 0 is the letter a; the sequence that begins at byte 1 is cut off after its first byte.
    EXPECT_EQ(e.error(), "saveProject: body is not UTF-8: invalid utf-8 sequence at byte 1");
    // The explicit length 6 keeps the NUL, which would otherwise end the string early: three bytes
    // of path and line feed, then three of JSON.
    e = bridge::save_job_from_raw(roots_, std::string("/a\n{\0}", 6), {});  // NUL is a character
    ASSERT_TRUE(e);
    EXPECT_EQ(e->json, std::string("{\0}", 3));
    e = bridge::save_job_from_raw(roots_, std::string("only a path"), {});
    EXPECT_EQ(e.error(), "saveProject: body has no path line");
}

TEST_F(BackgroundSave, BodySplitsAtTheFirstLineFeedUntrimmed) {
    // Only the first line feed splits. The carriage return before it stays in the path, and the
    // later line feeds, the last one included, stay in the JSON.
    auto job = bridge::save_job_from_raw(roots_, std::string("/a/b.vyr\r\n{\n}\n"), {{"x-vyr-hold", "1"}});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->archive_path, "/a/b.vyr\r");
    EXPECT_EQ(job->json, "{\n}\n");
    // True means the job was still carrying the hold that the header announced.
    EXPECT_TRUE(job->release_hold());
}

TEST_F(BackgroundSave, JobWritesProjectDataThenTheArchive) {
    put(assets() / "a.png", "A");
    auto job = bridge::save_job_from_args(roots_, "{\"v\":3}", archive());
    // A job built from arguments carries no hold, so the one taken next must survive the run.
    EXPECT_FALSE(job.release_hold());
    hold(1);
    EXPECT_EQ(bridge::save_project_job(job), "{\"status\":\"ok\",\"path\":\"" + archive() + "\",\"name\":\"s.vyr\"}");
    EXPECT_EQ(bridge::save_holds().count(), 1u);  // save_project_async leaves the count alone
    EXPECT_EQ(slurp(project() / "project.data"), "{\"v\":3}");
    EXPECT_EQ(*bridge::read_project_json(archive()), "{\"v\":3}");
}

TEST_F(BackgroundSave, EmptyArchivePathStillWritesProjectData) {
    // A leading line feed is an empty path line, not a missing one: the job is built, and the
    // error appears only when the archive is due, after project.data was written.
    auto job = bridge::save_job_from_raw(roots_, std::string("\n{\"v\":4}"), {});
    ASSERT_TRUE(job);
    EXPECT_EQ(bridge::save_project_job(*job), "{\"status\":\"error\",\"message\":\"saveProject: empty project path\"}");
    EXPECT_EQ(slurp(project() / "project.data"), "{\"v\":4}");
}

TEST_F(BackgroundSave, FailedProjectDataWriteIsReportedAndTheArchiveUntouched) {
    LogCapture log;
    // A folder in the place of project.data makes that write fail, so the job has to stop before
    // it touches the archive.
    fs::create_directories(project() / "project.data");
    auto job = bridge::save_job_from_args(roots_, "{}", archive());
    auto status = nlohmann::json::parse(bridge::save_project_job(job));
    EXPECT_EQ(status["status"], "error");
    EXPECT_TRUE(status["message"].get<std::string>().starts_with("writeFile ")) << status.dump();
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_EQ(log.count("ERROR quorvel_manager_lib::misc] saveProject: writeFile "), 1u);
}

// A writeFile that arrives while a job carries a hold returns only after the job has written project.data
// and the archive and released the hold and the lock.
TEST_F(BackgroundSave, WriteFileWaitsForTheCarriedHold) {
    // Far above the 300 ms checked below, so the writer cannot get through merely because the hold
    // ran out.
    bridge::set_hold_wait_limit(10000ms);
    hold(1);
    auto job = bridge::save_job_from_raw(roots_, archive() + "\n{\"v\":5}", {{"x-vyr-hold", "1"}});
    ASSERT_TRUE(job);
    auto gate = bridge::lock_project();  // keeps the job from starting
    auto saver = std::async(std::launch::async, [&] { return bridge::save_project_job(*job); });
    auto writer = std::async(std::launch::async, [&] {
        auto r = bridge::op_writeFile(ctx_, nlohmann::json::array({"../project/project.data", "later"}));
        // Looked up in the writer's own thread right after the write returns; checking later from
        // the test thread would not prove the order.
        bool archive_there = fs::exists(archive());
        return r.has_value() && archive_there;
    });
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    // From here the job can take the lock, write both files and release its hold, which in turn
    // lets the writer proceed.
    gate.unlock();
    EXPECT_NE(saver.get().find("\"status\":\"ok\""), std::string::npos);
    EXPECT_TRUE(writer.get());
    // The writer's text replaces the job's JSON, which shows that it wrote last.
    EXPECT_EQ(slurp(project() / "project.data"), "later");
    EXPECT_EQ(bridge::save_holds().count(), 0u);
}

TEST_F(BackgroundSave, NextWriteAfterOneOfTwoHoldsTimesOut) {
    LogCapture log;
    hold(2);
    auto job = bridge::save_job_from_raw(roots_, archive() + "\n{}", {{"x-vyr-hold", "1"}});
    bridge::save_project_job(*job);
    // One job releases one of the two holds; nobody releases the other, so the next write has to
    // wait until it times out.
    EXPECT_EQ(bridge::save_holds().count(), 1u);
    ASSERT_TRUE(bridge::op_writeFile(ctx_, nlohmann::json::array({"../project/x", "x"})));
    EXPECT_EQ(log.count("project folder: 1 save hold(s) timed out"), 1u);
    // The timeout clears the leftover hold, so later writes do not wait for it again.
    EXPECT_EQ(bridge::save_holds().count(), 0u);
}

}  // namespace
}  // namespace bridge_test
