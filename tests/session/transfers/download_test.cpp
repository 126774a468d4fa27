#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "session/transfers/download.hpp"
#include "support/private_mount.hpp"
#include "transfer_fixture.hpp"

using namespace transfer_test;
namespace tp = transfer_peer;

namespace {

tp::Bytes code_frame(std::uint8_t code) { return kelvo_fake::encode(tp::kResponse, tp::kKindUChar, tp::kDbDownload, code); }
tp::Bytes size_frame(std::uint32_t n) { return kelvo_fake::encode(tp::kResponse, tp::kKindULong, tp::kDbDownload, n); }
tp::Bytes data_frame(const std::string& d) { return tp::binary_frame(tp::kDbDownload, d); }
tp::Bytes cat(std::initializer_list<tp::Bytes> parts) {
    tp::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Download : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        ::unsetenv(session::kFastDownloadVar);
    }
    nlohmann::ordered_json download(const std::string& name, Messages& m, std::optional<bool> fast = std::nullopt) {
        rt.run_void(session::run_download(env(), local(name), fast, m.sink()), 10s);
        return m.last();
    }
    // Replaces the stream with `bytes` for the next QueryDbDownload.
    void stream(tp::Bytes bytes) {
        peer.set_intercept([bytes](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
            if (r.param_id != tp::kDbDownload) return std::nullopt;
            return bytes;
        });
    }
};

nlohmann::ordered_json done(const char* text) {
    nlohmann::ordered_json t;
    t["GetPercentage"] = "100";
    t["IsEnd"] = "true";
    t["GetError"] = 0;
    t["GetInfo"] = text;
    t["status"] = text;
    return t;
}
nlohmann::ordered_json failed(const std::string& text) {
    nlohmann::ordered_json t;
    t["GetPercentage"] = "0";
    t["IsEnd"] = "true";
    t["GetError"] = 1;
    t["GetInfo"] = text;
    t["status"] = "error";
    return t;
}

}  // namespace

TEST_F(Download, StreamReplacesTheFileAfterItsMd5Matched) {
    const std::string db = pattern(300000, 5);
    peer.set_db(db);
    auto k = peer.knobs();
    k.md5_upper = true;  // "ABC…\n": trimmed and lowered before the comparison
    peer.set_knobs(k);
    put("project.db", "old local copy");
    // Left by killed downloads of either way: their locks are free, so they go.
    put("project.db.0123456789ab.part", "left by a killed download");
    put("project.db.0123456789ab.fast.part", "left by a killed download");
    // The user's files that only look alike stay.
    const std::vector<std::string> users = {"project.db.2024.part", "project.db.beef.fast.part", "project.db.cafe.part",
                                            "project.vyr.0123456789ab.part"};
    for (const auto& name : users) put(name, "the user's");
    Messages m;
    EXPECT_EQ(download("project.db", m), done("ok"));
    EXPECT_EQ(slurp("project.db"), db);
    for (const auto& name : users) EXPECT_EQ(slurp(name), "the user's") << name;
    for (const auto& name : users) std::filesystem::remove(dir + "/" + name);
    EXPECT_EQ(entries(), std::vector<std::string>{"project.db"});
    EXPECT_EQ(m.percents(), (std::vector<std::string>{"0", "21", "43", "65", "87", "99"}));
    EXPECT_EQ(logs.count("download: server canonical DB md5 (QueryDbMd5) = " + tp::md5_hex(db)), 1u);

    // The same again: up to date, no stream asked for.
    Messages again;
    EXPECT_EQ(download("project.db", again), done("up-to-date"));
    EXPECT_EQ(peer.count(tp::kDbDownload), 1);
}

TEST_F(Download, WithoutLocalFileTheRequestCarriesZeros) {
    peer.set_db("server db");
    Messages m;
    EXPECT_EQ(download("new.db", m), done("ok"));
    auto frames = fake.wait_frames(1);
    bool seen = false;
    for (const auto& f : frames)
        if (f.param_id == tp::kDbDownload) seen = std::string(f.payload.begin(), f.payload.end()).starts_with(std::string(32, '0'));
    EXPECT_TRUE(seen);
}

TEST_F(Download, StreamOutcomesLeaveDestAndNoTemporaryFile) {
    peer.set_db("the server's db");
    const std::string db_md5 = tp::md5_hex("the server's db");
    struct Case {
        const char* name;
        tp::Bytes stream;
        nlohmann::ordered_json tick;
    } cases[] = {
        {"in sync", code_frame(1), done("in-sync")},
        {"code 3", cat({size_frame(3), data_frame("abc"), code_frame(3)}),
         failed("download failed: server DB read error (code 3)")},
        {"code 9", code_frame(9), failed("download failed: unknown completion code (code 9)")},
        {"md5 mismatch", cat({size_frame(3), data_frame("abc"), code_frame(0)}),
         failed("download: MD5 mismatch (got " + tp::md5_hex("abc") + ", want " + db_md5 + ")")},
        {"data beyond the size", cat({size_frame(2), data_frame("abc"), code_frame(0)}),
         failed("download: stream data beyond the announced size (2 bytes)")},
        {"size below what came", cat({data_frame("abc"), size_frame(2), code_frame(0)}),
         failed("download: stream data beyond the announced size (2 bytes)")},
        {"server never answers", {}, failed("transfer: no frame for " + limit_text(transfer_timings().transfer_frame_wait))},
    };
    for (auto& c : cases) {
        put("project.db", "local");
        stream(c.stream);
        Messages m;
        EXPECT_EQ(download("project.db", m), c.tick) << c.name;
        EXPECT_EQ(slurp("project.db"), "local") << c.name;
        EXPECT_EQ(entries(), std::vector<std::string>{"project.db"}) << c.name;
    }
    EXPECT_EQ(logs.count("VYRDownload failed: "), 6u);
}

TEST_F(Download, DataBeforeTheSizeAndKeepaliveFrames) {
    const std::string db = "0123456789";
    peer.set_db(db);
    auto keep = kelvo_fake::encode(tp::kResponse, tp::kKindUChar, tp::kDownloadData, 0);
    auto odd = kelvo_fake::encode(tp::kResponse, 6, tp::kDbDownload, 5);  // an Int: ignored
    stream(cat({data_frame("01234"), keep, size_frame(10), odd, data_frame("56789"), code_frame(0)}));
    Messages m;
    EXPECT_EQ(download("project.db", m), done("ok"));
    EXPECT_EQ(slurp("project.db"), db);
    EXPECT_EQ(m.percents(), (std::vector<std::string>{"0", "99"}));
    EXPECT_EQ(logs.count("download: ignoring Int(5)"), 1u);
}

TEST_F(Download, LinkDroppedMidStream) {
    peer.set_db(pattern(1000));
    peer.set_intercept([this](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id != tp::kDbDownload) return std::nullopt;
        fake.send_mon(cat({size_frame(1000), data_frame(std::string(500, 'x'))}));
        fake.drop_link();
        return tp::Bytes{};
    });
    put("project.db", "local");
    Messages m;
    EXPECT_EQ(download("project.db", m), failed("transfer: connection dropped mid-stream"));
    EXPECT_EQ(slurp("project.db"), "local");
    EXPECT_EQ(entries(), std::vector<std::string>{"project.db"});
}

TEST_F(Download, OneDownloadPerDestinationAndStreamsTakeTurns) {
    peer.set_db("db");
    // The first stream stays silent until it times out.
    auto first_seen = std::make_shared<std::atomic<int>>(0);
    peer.set_intercept([first_seen](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id == tp::kDbDownload && first_seen->fetch_add(1) == 0) return tp::Bytes{};
        return std::nullopt;
    });
    Messages a, b, c;
    auto first = rt.start(session::run_download(env(), local("a.db"), std::nullopt, a.sink()));
    while (peer.count(tp::kDbDownload) == 0) std::this_thread::sleep_for(1ms);
    // Same destination: refused at once, nothing touched.
    rt.run_void(session::run_download(env(), local("a.db"), std::nullopt, b.sink()), 1s);
    EXPECT_EQ(b.last(), failed("download: " + dir + "/a.db is already being downloaded"));
    EXPECT_EQ(b.texts().size(), 1u);
    // Another destination waits for its turn, then streams.
    auto other = rt.start(session::run_download(env(), local("c.db"), std::nullopt, c.sink()));
    ASSERT_EQ(first.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    ASSERT_EQ(other.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(a.last(), failed("transfer: no frame for " + limit_text(transfer_timings().transfer_frame_wait)));
    EXPECT_EQ(c.last(), done("ok"));
    EXPECT_EQ(slurp("c.db"), "db");
}

TEST_F(Download, EnvironmentDecidesTheWay) {
    peer.set_db(pattern(1000, 6));
    Messages m;
    ::setenv(session::kFastDownloadVar, "off", 1);
    EXPECT_EQ(download("a.db", m, true), done("ok"));
    EXPECT_EQ(peer.count(tp::kShell), 0);
    ::setenv(session::kFastDownloadVar, "1", 1);
    Messages f;
    EXPECT_EQ(download("b.db", f), done("ok"));
    EXPECT_EQ(peer.count(tp::kDbDownload), 1);
    EXPECT_GT(peer.count(tp::kShell), 0);
    ::unsetenv(session::kFastDownloadVar);
}

// On a 40 MiB file system a stream that claims more than the free space less the 32 MiB reserve is refused at
// its size frame, before anything is written; a smaller one is stored.
TEST_F(Download, AStreamThatCannotFitIsRefusedBeforeWriting) {
    const std::string small = dir + "/small";
    std::filesystem::create_directory(small);
    auto disk = test_support::HeldTmpfs::make(small, "size=40m");
    if (!disk) GTEST_SKIP() << disk.error();
    const std::string dest = (disk->path() / "project.db").string();
    const std::string fits = pattern(1u << 20, 3);
    struct Case {
        std::uint32_t claimed;
        std::string data;
        nlohmann::ordered_json outcome;
    };
    const Case cases[] = {
        {9u << 20, pattern(65536, 4),
         failed("download: the server claims 9437184 bytes, but only 41943040 bytes are free beside " + dest)},
        {static_cast<std::uint32_t>(fits.size()), fits, done("ok")},
    };
    for (const auto& c : cases) {
        peer.set_db(c.data);
        stream(cat({size_frame(c.claimed), data_frame(c.data), code_frame(0)}));
        Messages m;
        rt.run_void(session::run_download(env(), {dest, dest}, false, m.sink()), 10s);
        EXPECT_EQ(m.last(), c.outcome) << c.claimed;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(disk->path())) names.push_back(e.path().filename());
        EXPECT_EQ(names, c.outcome == done("ok") ? std::vector<std::string>{"project.db"} : std::vector<std::string>{})
            << c.claimed;
    }
}

TEST_F(Download, AServerFasterThanTheDiskIsHeldBackAtTheSocket) {
    constexpr std::size_t kPiece = 65536;
    const std::string db = pattern(96u << 20, 12);
    peer.set_db(db);
    stream({});  // the stream is written below, as fast as the socket takes it
    std::atomic<std::uint64_t> sent{0}, stored{0}, worst{0}, worst_in_kernels{0};
    session::TransferEnv slow{state, blocking.get_executor(), [&](std::size_t n) {
                                  // A disk far slower than the link; how far the server got ahead of it, apart
                                  // from what the kernels hold in the socket buffers between the two.
                                  std::this_thread::sleep_for(30ms);
                                  const std::uint64_t in_kernels = fake.mon_unread();
                                  const std::uint64_t ahead = sent.load() - stored.load();
                                  const std::uint64_t held = ahead > in_kernels ? ahead - in_kernels : 0;
                                  if (held > worst.load()) worst.store(held);
                                  if (in_kernels > worst_in_kernels.load()) worst_in_kernels.store(in_kernels);
                                  stored += n;
                              }};
    Messages m;
    auto finished = rt.start(session::run_download(slow, local("project.db"), false, m.sink()));
    while (peer.count(tp::kDbDownload) == 0) std::this_thread::sleep_for(1ms);
    fake.send_mon(size_frame(static_cast<std::uint32_t>(db.size())));
    for (std::size_t off = 0; off < db.size(); off += kPiece) {
        fake.send_mon(data_frame(db.substr(off, kPiece)));
        sent += kPiece;
    }
    fake.send_mon(code_frame(0));
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(m.last(), done("ok"));
    EXPECT_EQ(slurp("project.db").size(), db.size());
    // The program's own queues (the client's frames, the subscription, the writer's batches) hold a few MiB;
    // everything past them and the socket buffers waits in the server. With the client's queue bounded by
    // count it was 13-20 MiB here; unbounded, over 60 MiB.
    EXPECT_LT(worst.load(), 8u << 20) << "socket buffers held up to " << worst_in_kernels.load();
}

namespace {

// The lowest free space a file system showed while the object lived, sampled on a thread of its own.
class LowestFree {
public:
    explicit LowestFree(std::filesystem::path at) : at_(std::move(at)), thread_([this] { run(); }) {}
    ~LowestFree() { stop(); }
    std::uint64_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return lowest_;
    }

private:
    void run() {
        while (!done_) {
            lowest_ = std::min(lowest_, std::filesystem::space(at_).available);
            std::this_thread::sleep_for(100us);
        }
    }
    std::filesystem::path at_;
    std::atomic<bool> done_{false};
    std::uint64_t lowest_ = UINT64_MAX;
    std::thread thread_;
};

tp::Bytes data_frames(const std::string& data, std::size_t piece = 1u << 20) {
    tp::Bytes out;
    for (std::size_t off = 0; off < data.size(); off += piece) {
        auto f = data_frame(data.substr(off, piece));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

constexpr std::uint64_t kMiB = 1u << 20;

}  // namespace

// On a 36 MiB file system a stream that never announces its size is stopped at the write that would leave
// less than the 32 MiB reserve free, and leaves no file; a small one is stored.
TEST_F(Download, EveryWriteOfAStreamKeepsTheReserveWithOrWithoutASize) {
    const std::string small = dir + "/small";
    std::filesystem::create_directory(small);
    auto disk = test_support::HeldTmpfs::make(small, "size=36m");
    if (!disk) GTEST_SKIP() << disk.error();
    const std::string dest = (disk->path() / "project.db").string();
    const std::string prefix = "download: the server claims ";
    const std::string suffix = " bytes are free beside " + dest;
    struct Case {
        std::string data;
        bool fits;
    };
    const Case cases[] = {{pattern(8 * kMiB, 5), false}, {pattern(2 * kMiB, 6), true}};
    stream({});  // each stream is sent below, as fast as the socket takes it
    for (const auto& c : cases) {
        peer.set_db(c.data);
        const tp::Bytes frames = cat({data_frames(c.data), code_frame(0)});
        LowestFree lowest(disk->path());
        Messages m;
        const int before = peer.count(tp::kDbDownload);
        auto finished = rt.start(session::run_download(env(), {dest, dest}, false, m.sink()));
        while (peer.count(tp::kDbDownload) == before) std::this_thread::sleep_for(1ms);
        fake.send_mon(frames);
        ASSERT_EQ(finished.wait_for(kelvo_test::scaled(30s)), std::future_status::ready);
        const std::uint64_t low = lowest.stop();
        std::cout << "lowest free space during a " << c.data.size() / kMiB << " MiB stream without a size: "
                  << low / kMiB << " MiB\n";
        EXPECT_GE(low, 32 * kMiB) << c.data.size();
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(disk->path())) names.push_back(e.path().filename());
        if (c.fits) {
            EXPECT_EQ(m.last(), done("ok"));
            EXPECT_EQ(names, std::vector<std::string>{"project.db"});
        } else {
            const std::string info = m.last().value("GetInfo", "");
            EXPECT_TRUE(info.starts_with(prefix) && info.ends_with(suffix)) << info;
            EXPECT_EQ(names, std::vector<std::string>{});
        }
        std::filesystem::remove(dest);
    }
}

// On a 44 MiB file system (12 MiB above the reserve) a stream of 8 MiB runs; a fast download of 8 MiB more
// started meanwhile sees what the first one announced and has not written yet, and is refused, and so is
// its fallback once the first is in place: the reserve holds, and the running download is never the one
// that fails.
TEST_F(Download, RunningDownloadsCountAgainstTheFreeSpaceTheNextOneSees) {
    const std::string small = dir + "/small";
    std::filesystem::create_directory(small);
    auto disk = test_support::HeldTmpfs::make(small, "size=44m");
    if (!disk) GTEST_SKIP() << disk.error();
    const std::string db = pattern(8 * kMiB, 7);
    peer.set_db(db);
    (void)peer.stream_for("");  // made now, so that a slow build (sanitizers) cannot make the later stream late
    // The first stream is sent below, piece by piece; later ones the peer sends itself.
    auto streams = std::make_shared<std::atomic<int>>(0);
    peer.set_intercept([streams](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id == tp::kDbDownload && streams->fetch_add(1) == 0) return tp::Bytes{};
        return std::nullopt;
    });
    const std::string a = (disk->path() / "a.db").string(), b = (disk->path() / "b.db").string();
    // Sent in small frames, one at a time: a slow reader (sanitizers) must not leave the frame wait empty.
    constexpr std::size_t kPiece = 65536;
    std::vector<tp::Bytes> head{size_frame(static_cast<std::uint32_t>(db.size()))}, rest;
    for (std::size_t off = 0; off < db.size(); off += kPiece)
        (off < 4 * kMiB ? head : rest).push_back(data_frame(db.substr(off, kPiece)));
    rest.push_back(code_frame(0));
    LowestFree lowest(disk->path());
    Messages ma, mb;
    auto first = rt.start(session::run_download(env(), {a, a}, false, ma.sink()));
    while (peer.count(tp::kDbDownload) == 0) std::this_thread::sleep_for(1ms);
    for (const auto& f : head) fake.send_mon(f);
    // The first half of the first stream is on the disk.
    for (auto s = std::filesystem::space(disk->path()); s.capacity - s.available < 4 * kMiB;
         s = std::filesystem::space(disk->path()))
        std::this_thread::sleep_for(1ms);
    auto second = rt.start(session::run_download(env(), {b, b}, true, mb.sink()));
    // Until the second has taken its way (refused, or writing its own file beside the first), the first
    // stream is kept alive.
    const auto keepalive = kelvo_fake::encode(tp::kResponse, tp::kKindUChar, tp::kDownloadData, 0);
    while (logs.count("download_fast: fast path unavailable") == 0 && (mb.texts().empty() || mb.last()["IsEnd"] != "true")) {
        fake.send_mon(keepalive);
        std::this_thread::sleep_for(20ms);
    }
    for (const auto& f : rest) fake.send_mon(f);
    ASSERT_EQ(first.wait_for(kelvo_test::scaled(30s)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kelvo_test::scaled(30s)), std::future_status::ready);
    const std::uint64_t low = lowest.stop();
    std::cout << "lowest free space during two 8 MiB downloads on 44 MiB: " << low / kMiB << " MiB\n";
    EXPECT_EQ(ma.last(), done("ok"));
    EXPECT_EQ(mb.last(), failed("download: the server claims 8388608 bytes, but only 37748736 bytes are free beside " + b));
    EXPECT_EQ(logs.count("download_fast: fast path unavailable (the server claims 8388608 bytes, but only "), 1u);
    EXPECT_GE(low, 32 * kMiB);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(disk->path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"a.db"});
}
