/*
 * Runs project uploads against the fake server: a preflight compares digests and sizes, the logic
 * is stopped, the file is staged in chunks and verified by MD5, the commit swaps it in, and the
 * logic is started again. The tests fail, change or cancel the upload at each of these points and
 * check the final tick, the server's database and the requests sent. The rule behind most of them
 * is that the old database stays until a verified file is committed. The last test calls the
 * staging step directly and measures its memory.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "session/transfers/chunk_codec.hpp"
#include "session/transfers/upload.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "session/transfers/upload_stage.hpp"
#include "transfer_fixture.hpp"

using namespace transfer_test;
using transfer_peer::json_reply;
using transfer_peer::string_reply;
namespace tp = transfer_peer;

namespace {

// Adds to the fixture a helper that runs an upload to its end and counters over what the fake
// server has seen.
class Upload : public TransferTest {
protected:
    // Runs the whole command and gives the final tick.
    nlohmann::ordered_json upload(const std::string& name, Messages& m, std::chrono::milliseconds limit = 5s) {
        // Returns once the upload has ended, including the restart of the logic, so the last
        // message is the final tick and the server can be inspected without a race.
        rt.run_void(session::run_upload(env(), local(name), m.sink()), limit);
        return m.last();
    }
    // Counts over the whole life of the peer; a test with several uploads has to take the
    // difference.
    int count_shell(const std::string& prefix) {
        int n = 0;
        for (const auto& c : peer.shell_commands()) n += c.starts_with(prefix);
        return n;
    }
    void expect_untouched_server(const std::string& old_db) {
        EXPECT_EQ(peer.db(), old_db);
        EXPECT_EQ(peer.count(tp::kDbChange), 0);
    }
};

// Builds the expected last message. The keys are inserted in the order the program writes them,
// because ordered_json compares objects in order. A null logic leaves the key out, which is what
// an upload that ended before touching the logic reports.
nlohmann::ordered_json final_tick(const char* pct, int error, const std::string& info, const char* status,
                                  const char* logic) {
    nlohmann::ordered_json t;
    t["GetPercentage"] = pct;
    t["IsEnd"] = "true";
    t["GetError"] = error;
    t["GetInfo"] = info;
    t["status"] = status;
    if (logic) t["logic"] = logic;
    return t;
}

}  // namespace

TEST_F(Upload, StagesCommitsAndBringsTheLogicBack) {
    // Two full chunks of 524288 bytes and one of 100, 1048676 bytes in all.
    const std::string db = pattern(2 * 524288 + 100);
    put("project.db", db);
    peer.set_db("old server db");
    Messages m;
    EXPECT_EQ(upload("project.db", m), final_tick("100", 0, "ok", "ok", "up"));
    EXPECT_EQ(peer.db(), db);
    EXPECT_EQ(peer.count(tp::kFileWrite), 3);
    // 524288 of 1048676 bytes is 49.99 percent and 1048576 is 99.99, both rounded down. The
    // complete file would be capped at 99 as well, and a repeated percentage is not sent.
    EXPECT_EQ(m.percents(), (std::vector<std::string>{"0", "49", "99"}));
    // The legacy engine was stopped before staging and started again afterwards.
    auto cmds = peer.shell_commands();
    // Guards the indexing below. The first command is left open; the stop has to come second,
    // followed by the plain kill.
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[1], "/quorvel/bin/quorvel_guardian -stop mono | kill $(pidof mono)");
    EXPECT_EQ(cmds[2], "kill $(pidof mono)");
    // One start is enough here because the fake's engine comes back at the first attempt.
    EXPECT_EQ(count_shell("/quorvel/bin/quorvel_guardian -start mono"), 1);
    EXPECT_FALSE(session::transfer_guard().upload_running());
    EXPECT_EQ(logs.count("upload: staged 1048676 bytes as .pokayoka, md5 verified"), 1u);
}

TEST_F(Upload, SameProjectOnTheServerIsNotSent) {
    put("project.db", "same");
    peer.set_db("same");
    auto k = peer.knobs();
    k.md5_upper = true;  // capitals and a line feed still match
    peer.set_knobs(k);
    Messages m;
    EXPECT_EQ(upload("project.db", m), final_tick("0", 0, "Same, upload not necessary", "Same, upload not necessary", nullptr));
    // No shell command means that the logic was not stopped for a project the server already has.
    EXPECT_TRUE(peer.shell_commands().empty());
    // The final tick is the sole message: the comparison comes before any progress is reported.
    EXPECT_EQ(m.all().size(), 1u);
}

// Whether the server already has the project is decided by the bytes read for this upload only. A program
// that writes the file through a shared mapping whose pages are already dirty changes neither its size nor
// its times; the file must be read and sent all the same.
TEST_F(Upload, AFileChangedWithoutATraceIsSentAgain) {
    // Equal sizes with different contents, so the size cannot give the change away.
    const std::string first = pattern(600000, 3), second = pattern(600000, 4);
    put("project.db", first);
    const int fd = ::open((dir + "/project.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, first.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    // Writes the same bytes the file already holds. The contents do not change, but the pages
    // become dirty, and a later write to them need not update the file's times.
    std::memcpy(map, first.data(), first.size());  // the pages are dirty from now on
    std::this_thread::sleep_for(2100ms);  // saved a while ago, as a project usually is
    peer.set_db("old");
    Messages a, b, c;
    EXPECT_EQ(upload("project.db", a)["GetInfo"], "ok");
    // Shows that the first upload really left the server with these bytes, so the third one below
    // is decided by the change alone.
    EXPECT_EQ(upload("project.db", b)["GetInfo"], "Same, upload not necessary");
    // Into pages still dirty: size and times stay as they were (unless the system wrote them out meanwhile).
    std::memcpy(map, second.data(), second.size());
    // A digest remembered from the runs before would answer "Same" here; a fresh read sees the
    // mapped bytes, since the mapping is shared.
    EXPECT_EQ(upload("project.db", c)["GetInfo"], "ok");
    EXPECT_TRUE(peer.db() == second);
    ::munmap(map, first.size());
    ::close(fd);
}

// The staged bytes are checked against the digest the check before the upload took, before the logic was
// stopped or anything sent; the file is not hashed again as it is sent. A project saved just before the
// upload and saved again meanwhile fails to verify and nothing is committed, whenever the change comes; the
// next upload sends it as it now is.
TEST_F(Upload, AFileChangedAfterItsCheckIsNeverCommitted) {
    const std::string first = pattern(4u << 20, 5);
    // 4 MiB less 2.5 MiB puts the change at byte 1572864, the start of the fourth chunk. The
    // chunks before it are the same in both versions.
    const std::string later = pattern(5u << 19, 6);  // the last 2.5 MiB, other bytes
    std::string second = first;
    second.replace(first.size() - later.size(), later.size(), later);
    auto save_again = [&] {
        // Opening for both reading and writing keeps the existing contents, so only the tail is
        // overwritten. The stream closes at the end of the lambda, which puts the new bytes in the
        // file before the fake goes on to answer.
        std::fstream f(dir + "/project.db", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(first.size() - later.size()));
        f << later;
    };
    struct Case {
        const char* name;
        std::uint32_t id;  // the request during which the file is saved again
    } cases[] = {{"between the check and the staging", tp::kShell}, {"while its chunks go out", tp::kFileWrite}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The round before left the second version in the file, so it is written anew.
        put("project.db", first);  // saved right before the upload
        peer.set_db("old");
        auto done = std::make_shared<std::atomic<bool>>(false);
        peer.set_intercept([&, id = k.id, done](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
            // The exchange lets only the first matching request save the file; later shell
            // commands or chunks pass through unchanged.
            if (r.param_id == id && !done->exchange(true)) save_again();
            return std::nullopt;
        });
        // The repeated upload of each round does commit, so commits are compared with the count at
        // the start of the round.
        const int commits = peer.count(tp::kDbChange);
        Messages m;
        auto failed = upload("project.db", m);
        EXPECT_EQ(failed["GetError"], 1) << failed;
        const std::string text = failed["GetInfo"].get<std::string>();
        // Only the end of the text is compared. It names the digest taken by the check before the
        // upload, that of the first version, and not a digest of the file as it is now.
        EXPECT_TRUE(text.ends_with(" != local " + tp::md5_hex(first) + " - transfer not verified")) << text;
        // The logic was already stopped when the verification failed, so a failed upload has to
        // bring it back too.
        EXPECT_EQ(failed["logic"], "up");
        EXPECT_TRUE(peer.db() == "old");
        EXPECT_EQ(peer.count(tp::kDbChange), commits);
        peer.set_intercept(nullptr);
        Messages again;
        // With the intercept gone, the next upload takes a new digest of the changed file, and
        // staging and check agree again.
        EXPECT_EQ(upload("project.db", again)["GetInfo"], "ok");
        EXPECT_TRUE(peer.db() == second);
    }
}

TEST_F(Upload, PreflightErrorsEndWithoutTouchingTheLogic) {
    // One byte over the limit of 1000 set below, with a second file exactly on it.
    put("big.db", std::string(1001, 'x'));
    put("exact.db", std::string(1000, 'y'));
    auto k = peer.knobs();
    k.max_size = 1000;
    peer.set_knobs(k);
    struct Case {
        std::string file;
        std::string error;
    } cases[] = {
        {"missing.db", "upload: read " + dir + "/missing.db: No such file or directory"},
        {"big.db", "Configuration file is too big (1001 bytes, the server accepts at most 1000)"},
    };
    for (const auto& c : cases) {
        Messages m;
        // The tick carries no logic key, since these errors come before the logic is stopped.
        EXPECT_EQ(upload(c.file, m), final_tick("0", 1, c.error, "error", nullptr)) << c.file;
    }
    // Has to stand before the successful upload below, which does send shell commands.
    EXPECT_TRUE(peer.shell_commands().empty());
    Messages ok;
    EXPECT_EQ(upload("exact.db", ok)["GetInfo"], "ok");  // a size equal to the limit passes
}

TEST_F(Upload, StagingAndCommitFailures) {
    // Two chunks, so a failure in chunk 0 leaves one that must not be sent after it.
    const std::string db = pattern(524288 + 10, 2);
    put("project.db", db);
    const std::string local_md5 = tp::md5_hex(db);
    struct Case {
        const char* name;
        tp::TransferPeer::Intercept intercept;
        std::string error;
    } cases[] = {
        {"rejected chunk, empty info: the whole reply",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kFileWrite) return std::nullopt;
             return string_reply(tp::kFileWrite, R"({"err":"7","info":""})");
         },
         R"(VYRUpload: server rejected chunk 0: {"err":"7","info":""})"},
        {"framing mismatch",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kFileWrite) return std::nullopt;
             // The count comes as text with a plus sign and is read as 12. An err of 0 does not
             // make the chunk good: the server must have written as many bytes as were sent.
             return string_reply(tp::kFileWrite, R"({"err":"0","wrotebytes":"+12"})");
         },
         "VYRUpload: framing mismatch - sent 524288 data bytes but server wrote 12 (chunk 0); aborted before "
         "staging a corrupt file"},
        {"staged md5 differs",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kFileMd5) return std::nullopt;
             // The line feed is trimmed before the digest is quoted in the message.
             return string_reply(tp::kFileMd5, "0123\n");
         },
         "upload: server MD5 0123 != local " + local_md5 + " - transfer not verified"},
        {"commit refused",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kDbChange) return std::nullopt;
             return string_reply(tp::kDbChange, R"({"err":"5","info":"disk full"})");
         },
         "QueryDbChange: server error 5: disk full"},
        {"commit never answered, md5 unchanged",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kDbChange) return std::nullopt;
             // A missing reply does not settle the commit, so the server's digest is asked for.
             // Here it is still that of the old database, which makes the upload fail.
             return tp::Bytes{};
         },
         "VYRUpload: commit (QueryDbChange) failed and the server md5 did not change: timed out after " +
             limit_text(transfer_timings().commit_request)},
    };
    for (auto& c : cases) {
        peer.set_db("old");
        peer.set_intercept(c.intercept);
        Messages m;
        // Each of these failures comes after the logic was stopped, so the tick must say that it
        // is up again.
        EXPECT_EQ(upload("project.db", m), final_tick("0", 1, c.error, "error", "up")) << c.name;
        EXPECT_EQ(peer.db(), "old") << c.name;
        // The log is kept for the whole test, but each case has its own error text, so one hit is
        // one failure.
        EXPECT_EQ(logs.count("VYRUpload failed: " + c.error), 1u) << c.name;
    }
}

TEST_F(Upload, CommitWithoutReplyCountsWhenTheServerReportsTheNewMd5) {
    put("project.db", "new project");
    peer.set_db("old");
    // The server takes the commit but its reply never comes.
    peer.set_intercept([this](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id != tp::kDbChange) return std::nullopt;
        // The database changes although the client sees a timeout. The digest query that follows
        // reports the new project, and the upload counts as committed.
        peer.set_db("new project");
        return tp::Bytes{};
    });
    Messages m;
    EXPECT_EQ(upload("project.db", m)["GetInfo"], "ok");
    EXPECT_EQ(logs.count("upload: committed - QueryDbMd5 now reports"), 1u);
}

TEST_F(Upload, CancelAtEachPhase) {
    const std::string db = pattern(3 * 524288, 3);
    put("project.db", db);
    // Arranges for the cancel to be requested while the fake handles the nth request of one kind.
    // The upload is then waiting for that reply and can notice the cancel at its next check.
    auto cancel_on = [this](std::uint32_t id, int nth) {
        auto seen = std::make_shared<int>(0);
        peer.set_intercept([this, id, nth, seen](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
            // The counter moves only for the chosen request, because the id is compared first. It
            // is new for each case, so requests of earlier uploads do not count.
            if (r.param_id == id && ++*seen == nth) {
                EXPECT_TRUE(session::request_upload_cancel());
            }
            return std::nullopt;
        });
    };
    // A cancel during the second chunk still lets that chunk finish, so 2 chunks are counted and
    // the third is not sent. Once the commit is on its way a cancel comes too late and the upload
    // ends as ok.
    struct Case {
        const char* name;
        std::uint32_t id;
        int nth;
        nlohmann::ordered_json tick;
        int chunks;
    } cases[] = {
        {"after the preflight", tp::kDbMaxSize, 1, final_tick("0", 0, "Upload canceled", "canceled", nullptr), 0},
        {"before a chunk", tp::kFileWrite, 2, final_tick("0", 0, "Upload canceled", "canceled", "up"), 2},
        {"after staging", tp::kFileMd5, 1, final_tick("0", 0, "Upload canceled", "canceled", "up"), 3},
        {"during the commit", tp::kDbChange, 1, final_tick("100", 0, "ok", "ok", "up"), 3},
    };
    for (const auto& c : cases) {
        peer.set_db("old");
        int before = peer.count(tp::kFileWrite);
        cancel_on(c.id, c.nth);
        Messages m;
        EXPECT_EQ(upload("project.db", m), c.tick) << c.name;
        EXPECT_EQ(peer.count(tp::kFileWrite) - before, c.chunks) << c.name;
        // The new database may be on the server only if the upload reported ok.
        EXPECT_EQ(peer.db() == db, c.tick["GetInfo"] == "ok") << c.name;
        // A request left behind would cancel the next upload, also when the cancel came too late
        // to act on.
        EXPECT_FALSE(session::transfer_guard().upload_cancel_requested());
    }
    // The first case never stopped the logic.
    EXPECT_EQ(logs.count("VYRUpload: canceled by the user, nothing committed"), 2u);
    // With no upload running the request is turned down and leaves no mark for a later one.
    EXPECT_FALSE(session::request_upload_cancel());
    EXPECT_FALSE(session::transfer_guard().upload_cancel_requested());
}

TEST_F(Upload, LogicOutcomes) {
    put("project.db", "p");
    struct Case {
        const char* name;
        // What the fake does: whether each of the two engines runs at the beginning, whether a
        // start brings the legacy one up, and whether the checks fail.
        bool sorvan, mono, start_brings_mono, check_fails;
        const char* logic;
        // Start commands expected: one where nothing ran before, and a second attempt where the
        // engine does not report back. The fixture's two start limits of 40 and 60 ms keep those
        // waits short.
        int starts;
    } cases[] = {
        {"nothing ran before: started, not waited for", false, false, true, false, "off", 1},
        {"legacy engine never comes back", false, true, false, false, "down", 2},
        {"no check ever answers", true, true, true, true, "unknown", 2},
    };
    for (const auto& c : cases) {
        // A different database each time, or the second upload would end as "Same" without
        // touching the logic.
        peer.set_db("other " + std::string(c.name));
        // Starts from default knobs, so that no setting carries over from the case before.
        tp::TransferPeer::Knobs k;
        k.sorvan = c.sorvan;
        k.mono = c.mono;
        k.start_brings_mono = c.start_brings_mono;
        k.logic_check_fails = c.check_fails;
        peer.set_knobs(k);
        int before = count_shell("/quorvel/bin/quorvel_guardian -start mono");
        Messages m;
        auto t = upload("project.db", m);
        // The commit has succeeded by then; trouble with the logic shows in its own key and does
        // not turn the upload into an error.
        EXPECT_EQ(t["GetInfo"], "ok") << c.name;
        EXPECT_EQ(t["logic"], c.logic) << c.name;
        EXPECT_EQ(count_shell("/quorvel/bin/quorvel_guardian -start mono") - before, c.starts) << c.name;
    }
}

TEST_F(Upload, SecondUploadIsRefusedAndSendsNothing) {
    put("project.db", pattern(524288 * 2, 4));
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    auto k = peer.knobs();
    // Keeps the first upload inside a chunk while the second is tried, with a bounded wait in case
    // the gate is not opened.
    k.on_chunk = [released] { released.wait_for(kelvo_test::scaled(3s)); };
    peer.set_knobs(k);
    Messages first, second;
    auto running = rt.start(session::run_upload(env(), local("project.db"), first.sink()));
    while (peer.count(tp::kFileWrite) == 0) std::this_thread::sleep_for(1ms);
    rt.run_void(session::run_upload(env(), local("project.db"), second.sink()));
    // Unlike a refused copy, which answers "busy", a refused upload sends no message at all and
    // leaves only a log line.
    EXPECT_TRUE(second.texts().empty());
    EXPECT_EQ(logs.count("VYRUpload: refused, an upload is already running"), 1u);
    gate->set_value();
    ASSERT_EQ(running.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    // The refusal must not have disturbed the upload that was running.
    EXPECT_EQ(first.last()["GetInfo"], "ok");
}

TEST_F(Upload, WithoutASessionEveryRequestFails) {
    // The session ends before the upload starts. The logic is reported as unknown, since without a
    // connection its state cannot be asked for.
    rt.run_void(state.disconnect());
    put("project.db", "p");
    Messages m;
    EXPECT_EQ(upload("project.db", m), final_tick("0", 1, "not connected to an VYR server", "error", "unknown"));
}

namespace {

// Highest resident size of this process in KiB, from the VmHWM line of the Linux status file. The
// number conversion skips the blanks in front and stops at the unit behind.
std::uint64_t peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}
// Writing 5 to this file sets the peak back to the current resident size. The temporary stream is
// closed at the end of the statement, so the reset has taken effect on return.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// The file is read chunk by chunk as it is sent: what the upload holds does not grow with the file. The
// fake keeps no frames here, only a running digest of the staged bytes.
TEST(UploadMemory, StagingHoldsAFewChunksWhateverTheFileSize) {
    // The test sets up its own server instead of using the fixture because it needs these options:
    // recorded frames would add the whole file to the memory being measured.
    kelvo_fake::FakeServer::Options o;
    o.record = false;
    o.payloads = true;
    kelvo_fake::FakeServer fake(o);
    tp::TransferPeer peer(fake);
    // Shared with the intercept, which digests the chunks as they arrive. The byte count is atomic
    // because the test reads it from its own thread.
    auto staged = std::make_shared<session::Md5Stream>();
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    peer.set_intercept([staged, bytes](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id == tp::kFileWrite) {
            // Skips the length byte and the name: for .pokayoka that is 1 + 9 = 10 bytes, and the
            // rest is file data.
            const std::size_t skip = 1 + r.payload[0];
            staged->update(std::string_view(reinterpret_cast<const char*>(r.payload.data()) + skip, r.payload.size() - skip));
            *bytes += r.payload.size() - skip;
            return string_reply(tp::kFileWrite, json_reply("0", ""));
        }
        // Answers with the digest of what really arrived, so a lost, repeated or reordered chunk
        // fails the verification. Reading it resets the stream, which is fine for a single upload.
        if (r.param_id == tp::kFileMd5) return string_reply(tp::kFileMd5, staged->hex());
        return std::nullopt;
    });
    session_test::Events events;
    session::VyrState state(transfer_timings());
    // Declared after the server, events and state so that it is destroyed before them, as in the
    // fixture.
    session_test::Runtime rt;
    asio::thread_pool& blocking = rt.blocking;
    rt.run_void(state.connect(rt.io.get_executor(), events.emitter(), session_test::fast_config(fake.port())));
    ASSERT_TRUE(events.wait_connection("Connection Ready"));

    char tmpl[] = "/tmp/qm-upload-mem-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/big.db";
    // 160 MiB makes 320 chunks, far above the growth allowed below.
    constexpr std::size_t kSize = 160u << 20;
    session::Md5Stream local;
    {
        std::ofstream out(path, std::ios::binary);
        // The file is written and digested one 1 MiB piece at a time, so the test does not hold it
        // in memory either. The enclosing block closes the stream before the upload reads the
        // file.
        std::string piece(1u << 20, '\0');
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::size_t i = 0; i < kSize / piece.size(); ++i) {
            out << piece;
            local.update(piece);
        }
    }
    const std::string want = local.hex();
    // Comes after the file is written, so that earlier peaks do not hide what the upload adds.
    reset_peak_rss();
    const std::uint64_t before = peak_rss_kib();
    session::TickChannel ch([](std::string) { return true; });
    session::TransferEnv env{state, blocking.get_executor()};
    std::optional<session::Result<void>> got;
    const session::LocalPath local_path{path, path};
    // Calls the staging alone, without preflight, logic or commit. The coroutine uses the lambda's
    // captures by reference, which holds because run_void waits for it within the same statement.
    rt.run_void([&]() -> asio::awaitable<void> { got = co_await session::upload_stage(env, local_path, want, ch); }(),
                60s);
    const std::uint64_t grew_mib = (peak_rss_kib() - before) / 1024;
    // An empty optional means that the coroutine did not store a result, which is reported apart
    // from an error it returned.
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no result");
    EXPECT_EQ(bytes->load(), kSize);
    // Holding the file whole would add about 160 MiB; 32 leaves room for a few chunks and their
    // frames.
    EXPECT_LT(grew_mib, 32u);
    rt.run_void(state.disconnect());
    std::filesystem::remove_all(dir);
}
