/*
 * Runs downloads with the fast way asked for against a fake peer: the database comes through shell
 * commands in blocks of 262144 bytes, each compressed and base64 encoded, and its md5 is checked
 * at the end. An intercept on the peer swaps, delays or withholds single replies, while the peer
 * answers everything else as usual. Since a failed fast attempt falls back to the ordinary stream
 * and can still end with "ok", the tests tell the two ways apart by the peer's counts of stream
 * requests and shell commands and by the log.
 */
#include <cstdlib>
#include <thread>

#include "session/transfers/download.hpp"
#include "transfer_fixture.hpp"

using namespace transfer_test;
namespace tp = transfer_peer;

namespace {

class FastDownload : public TransferTest {
protected:
    void SetUp() override {
        // The variable outranks the `fast` argument ("off" beats true in download_test.cpp), so a
        // value inherited from the environment could turn the fast way off in these tests.
        TransferTest::SetUp();
        ::unsetenv(session::kFastDownloadVar);
    }
    nlohmann::ordered_json download(const std::string& name, Messages& m) {
        rt.run_void(session::run_download(env(), local(name), true, m.sink()), 10s);
        return m.last();
    }
    // Replaces the reply of the shell commands that start with `prefix`.
    void shell_reply(const std::string& prefix, std::function<std::string(const std::string&)> reply) {
        // Setting an intercept replaces the one before it. Returning nullopt hands the request to
        // the peer's ordinary answer, so one faulty step can be tested with the others working.
        peer.set_intercept([prefix, reply](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
            if (r.param_id != tp::kShell) return std::nullopt;
            std::string cmd(r.payload.begin(), r.payload.end());
            while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
            if (!cmd.starts_with(prefix)) return std::nullopt;
            return tp::string_reply(tp::kShell, reply(cmd));
        });
    }
    // Counts from the start of the test, in the order received, and includes commands whose reply
    // is still held back.
    std::vector<std::string> dd_commands() {
        std::vector<std::string> out;
        for (const auto& c : peer.shell_commands())
            if (c.starts_with("dd ")) out.push_back(c);
        return out;
    }
};


}  // namespace

TEST_F(FastDownload, BlocksFourInFlightThenMovedIntoPlace) {
    // 525288 bytes: two full blocks and a last one of 1000.
    const std::string db = pattern(2 * 262144 + 1000, 7);  // three blocks
    peer.set_db(db);
    put("project.db", "old");
    Messages m;
    auto t = download("project.db", m);
    EXPECT_EQ(t["GetInfo"], "ok");
    EXPECT_EQ(slurp("project.db"), db);
    EXPECT_EQ(entries(), std::vector<std::string>{"project.db"});
    // Progress goes by blocks, not bytes: one of three gives 33, where its bytes would give 49.
    // The third stops at 99, because 100 belongs to the final message.
    EXPECT_EQ(m.percents(), (std::vector<std::string>{"0", "33", "66", "99"}));
    // Without this check a fallback to the stream would pass unnoticed, as it stores the same
    // bytes.
    EXPECT_EQ(peer.count(tp::kDbDownload), 0);
    auto dd = dd_commands();
    ASSERT_EQ(dd.size(), 3u);
    // skip counts in units of bs, so reading starts at byte 524288 and finds only the 1000 left.
    EXPECT_EQ(dd[2], "dd if=/home/quorvel/vyr/bin/data/db/kelvo.db bs=262144 skip=2 count=1 2>/dev/null | gzip -1 | base64 -w 0");
    auto cmds = peer.shell_commands();
    // Size, gzip and md5 are settled before any block is asked for, so a server that fails one of
    // them costs no block transfer.
    EXPECT_EQ(cmds[0], "test -f /home/quorvel/vyr/bin/data/db/kelvo.db && wc -c < /home/quorvel/vyr/bin/data/db/kelvo.db");
    EXPECT_EQ(cmds[1], "which gzip");
    EXPECT_EQ(cmds[2], "md5sum /home/quorvel/vyr/bin/data/db/kelvo.db | awk '{print $1}'");
    EXPECT_EQ(logs.count("download_fast: 3 chunks OK, md5 verified " + tp::md5_hex(db)), 1u);

    Messages again;
    // The local file now equals the server's, so the list of dd commands stays at the three from
    // the first run.
    EXPECT_EQ(download("project.db", again)["GetInfo"], "up-to-date");
    EXPECT_EQ(dd_commands().size(), 3u);
}

TEST_F(FastDownload, ATenBlockFileNeverHasMoreThanFourOutstanding) {
    const std::string db = pattern(10 * 262144, 8);
    peer.set_db(db);
    // Block commands are held unanswered; the test answers them one by one.
    peer.set_intercept([](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        // An empty reply means that nothing is sent and the command stays outstanding; nullopt
        // would let the peer answer it at once.
        if (r.param_id == tp::kShell && r.payload.size() > 3 && r.payload[0] == 'd' && r.payload[1] == 'd')
            return tp::Bytes{};
        return std::nullopt;
    });
    Messages m;
    // Started without waiting, because this thread has to supply the answers the download depends
    // on.
    auto running = rt.start(session::run_download(env(), local("p.db"), true, m.sink()));
    // Answered in the order the commands came (replies pair with requests in send order). The asks are
    // separate tasks, so two may come swapped: then a block answered early is stored only with the one
    // before it, and fewer than four beyond the answers are asked for a while. Never more.
    const auto until = std::chrono::steady_clock::now() + scaled(20s);
    // k counts the answers sent and grows only after one goes out; a round with nothing to answer
    // repeats until the deadline.
    for (std::size_t k = 0; k < 10;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "after " << k << " answers";
        // The most commands allowed after k answers: 4 at k = 0, 7 at k = 3, and 10 from k = 6 on,
        // when no blocks are left to ask for.
        const std::size_t all = std::min<std::size_t>(10, k + 4);
        const auto settle = std::chrono::steady_clock::now() + 200ms;
        // A window not full after 200 ms is no failure, only the upper bound is checked; the wait
        // gives the asks time to arrive.
        while (dd_commands().size() < all && std::chrono::steady_clock::now() < settle)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(10ms);  // room for an ask too many
        auto dd = dd_commands();
        ASSERT_LE(dd.size(), all) << "after " << k << " answers";
        if (dd.size() <= k) continue;  // nothing to answer yet
        fake.send_mon(tp::string_reply(tp::kShell, *peer.fast_reply(dd[k])));
        ++k;
    }
    ASSERT_EQ(running.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(m.last()["GetInfo"], "ok");
    EXPECT_EQ(slurp("p.db"), db);
    EXPECT_EQ(m.percents().back(), "99");
}

TEST_F(FastDownload, FailuresFallBackToTheStreamAndLeaveNoTemporaryFile) {
    // Block 0 is full and block 1 holds 5 bytes.
    const std::string db = pattern(262144 + 5, 9);
    const std::string block0 = db.substr(0, 262144);
    // Each case breaks the step whose command starts with `prefix`. A first argument of "1" to
    // json_reply stands for a failed command, "0" for one that ran but printed something unusable.
    // The 32 letters of "wrong md5" pass the format check that 31 fail, so that case gets through
    // all blocks and fails only at the final comparison.
    struct Case {
        const char* name;
        const char* prefix;
        std::function<std::string(const std::string&)> reply;
        // Only the start of the logged reason need be given, as in "chunk 0: base64: ", where the
        // decoder's own text follows.
        std::string reason;
    } cases[] = {
        {"size command error", "test -f", [](const std::string&) { return tp::json_reply("1", "no such file"); },
         "remote file missing or unreadable"},
        {"size not a number", "test -f", [](const std::string&) { return tp::json_reply("0", "12 bytes\n"); },
         R"(unexpected size output "12 bytes\n")"},
        {"size zero", "test -f", [](const std::string&) { return tp::json_reply("0", "0\n"); }, "remote file is empty"},
        {"size past the ceiling", "test -f", [](const std::string&) { return tp::json_reply("0", "1000000000000\n"); },
         "the server claims 1000000000000 bytes, more than 4294967295 bytes"},
        {"no gzip", "which gzip", [](const std::string&) { return tp::json_reply("0", " \n"); },
         "gzip not available on server"},
        {"gzip path only white space", "which gzip", [](const std::string&) { return tp::json_reply("0", "\u00a0\n"); },
         "gzip not available on server"},
        {"md5 error", "md5sum", [](const std::string&) { return tp::json_reply("1", "x"); }, "md5sum failed on server"},
        {"md5 short", "md5sum", [](const std::string&) { return tp::json_reply("0", std::string(31, 'a')); },
         "unexpected md5 \"" + std::string(31, 'a') + "\""},
        {"block error", "dd ", [](const std::string&) { return tp::json_reply("1", "dd failed"); },
         "server error fetching chunk 0"},
        {"block not base64", "dd ", [](const std::string&) { return tp::json_reply("0", "***"); },
         "chunk 0: base64: "},
        {"short block", "dd ",
         [block0](const std::string&) { return tp::json_reply("0", tp::base64(tp::gzip(block0.substr(0, 100)))); },
         "chunk 0: block holds 100 bytes, expected 262144"},
        {"gzip bomb", "dd ",
         [](const std::string&) { return tp::json_reply("0", tp::base64(tp::gzip(std::string(8u << 20, '\0'), 9))); },
         "chunk 0: gzip: decompressed data larger than 262144 bytes"},
        {"wrong md5", "md5sum", [](const std::string&) { return tp::json_reply("0", std::string(32, 'f') + "\n"); },
         "md5 mismatch (got " + tp::md5_hex(db) + ", want " + std::string(32, 'f') + ")"},
    };
    int n = 0;
    for (auto& c : cases) {
        peer.set_db(db);
        shell_reply(c.prefix, c.reply);
        // The case before left the server's database here; without a differing local copy the next
        // download would end as "up-to-date" and test nothing.
        put("project.db", "local " + std::to_string(n));
        const int streams = peer.count(tp::kDbDownload);
        const std::string fell_back = "download_fast: fast path unavailable (" + c.reason;
        // The log keeps growing and both gzip cases give the same reason, so only the difference
        // shows that this case logged it once.
        const std::size_t fell_back_before = logs.count(fell_back);
        Messages m;
        EXPECT_EQ(download("project.db", m)["GetInfo"], "ok") << c.name;
        EXPECT_EQ(peer.count(tp::kDbDownload), streams + 1) << c.name;
        EXPECT_EQ(slurp("project.db"), db) << c.name;
        EXPECT_EQ(entries(), std::vector<std::string>{"project.db"}) << c.name;
        EXPECT_EQ(logs.count(fell_back) - fell_back_before, 1u) << c.name;
        ++n;
    }
}

// Progress counts blocks on the disk: a first block that fails to decode (a gzip bomb) sends no progress
// past 0, so the page never sees the fallback run backwards.
TEST_F(FastDownload, ABlockThatFailsSendsNoProgress) {
    const std::string db = pattern(4 * 262144, 11);
    peer.set_db(db);
    // The space after skip=0 ends the number, so only block 0 is spoiled. Blocks 1 to 3 decode
    // well, and counting them on arrival would show progress that the fallback then takes back.
    shell_reply("dd if=/home/quorvel/vyr/bin/data/db/kelvo.db bs=262144 skip=0 ", [](const std::string&) {
        return tp::json_reply("0", tp::base64(tp::gzip(std::string(8u << 20, '\0'), 9)));
    });
    Messages m;
    EXPECT_EQ(download("project.db", m)["GetInfo"], "ok");
    EXPECT_EQ(logs.count("download_fast: fast path unavailable (chunk 0: gzip: decompressed data larger"), 1u);
    const auto percents = m.percents();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), "0");
    // Compared as numbers, since as text "9" would sort after "21". Equal neighbours are allowed.
    for (std::size_t i = 1; i < percents.size(); ++i)
        EXPECT_LE(std::stoi(percents[i - 1]), std::stoi(percents[i])) << "tick " << i << " of " << testing::PrintToString(percents);
    EXPECT_EQ(slurp("project.db"), db);
}

// The ceiling is 4294967295 bytes, itself still accepted. Of the free space 32 MiB stay in
// reserve: with 132 MiB free exactly 100 MiB fit and one byte more is refused. With 31 MiB free
// even a single byte is refused, which an unsigned 31 - 32 that wrapped round would let through.
TEST(FastDownloadClaims, RefusedPastTheCeilingOrTheFreeSpace) {
    constexpr std::uint64_t MiB = 1u << 20;
    struct Case {
        std::uint64_t size;
        // nullopt when the free space is unknown; then only the ceiling applies.
        std::optional<std::uint64_t> free;
        std::optional<std::string> refusal;
    } cases[] = {
        {4294967295ull, std::nullopt, std::nullopt},
        {4294967296ull, std::nullopt, "the server claims 4294967296 bytes, more than 4294967295 bytes"},
        {100 * MiB, 132 * MiB, std::nullopt},
        {100 * MiB + 1, 132 * MiB, "the server claims 104857601 bytes, but only 138412032 bytes are free beside /d/p.db"},
        {1, 31 * MiB, "the server claims 1 bytes, but only 32505856 bytes are free beside /d/p.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(session::refuse_claimed_size(c.size, c.free, "/d/p.db"), c.refusal) << c.size;
}

TEST_F(FastDownload, AShellCommandDuringItGetsItsOwnReply) {
    const std::string db = pattern(6 * 262144, 10);
    peer.set_db(db);
    // The first block's answer waits until the other command has been sent.
    auto release = std::make_shared<std::promise<void>>();
    // Shared, because the lambda keeps a copy and a plain future cannot be copied.
    auto released = release->get_future().share();
    auto held = std::make_shared<std::atomic<bool>>(false);
    peer.set_intercept([released, held](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        // The flag is taken before the command is known to be a dd; the size, gzip and md5
        // commands give it back below, so that the first dd is the one held and later ones pass.
        if (r.param_id == tp::kShell && !held->exchange(true)) {
            std::string cmd(r.payload.begin(), r.payload.end());
            // The limit frees the peer even if the test ends early and never releases it.
            if (cmd.starts_with("dd ")) released.wait_for(kelvo_test::scaled(3s));
            else held->store(false);
        }
        return std::nullopt;
    });
    Messages m;
    auto fast = rt.start(session::run_download(env(), local("p.db"), true, m.sink()));
    while (dd_commands().empty()) std::this_thread::sleep_for(1ms);
    auto echo = rt.start(state.shell("echo own reply"));
    // Time for the echo to be sent while the first block is still unanswered, so that its reply
    // has to be matched among those of the blocks.
    std::this_thread::sleep_for(20ms);
    release->set_value();
    ASSERT_EQ(echo.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    auto reply = echo.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, tp::json_reply("0", "own reply"));
    ASSERT_EQ(fast.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(m.last()["GetInfo"], "ok");
    EXPECT_EQ(slurp("p.db"), db);
    // Had a block received the echo's reply, the fast way would have failed and the stream would
    // have hidden it behind an "ok".
    EXPECT_EQ(peer.count(tp::kDbDownload), 0);
}
