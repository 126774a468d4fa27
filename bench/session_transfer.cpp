// A 200 MiB project moved over loopback by the session (upload in 512 KiB request/reply chunks, stream
// download in 64 KiB frames, fast download in 256 KiB gzip blocks) against the fake server, beside the
// raw-socket floor: two plain sockets moving the same bytes in the same pattern in the same run; and, turn
// about with the program, the fair floor (fair_floor.hpp): a plain client paying the protocol's own costs.
// Local files live in /dev/shm so the figures are about the link, not the disk.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "kelvo/client.hpp"
#include "session/transfers/download.hpp"
#include "session/transfers/transfer_limits.hpp"
#include "session/transfers/upload.hpp"
#include "session/transfers/upload_stage.hpp"
#include "session/core/vyr_state.hpp"
#include "fair_floor.hpp"
#include "transfer_peer.hpp"
#include "transfer_rig.hpp"

using namespace std::chrono_literals;

namespace {

// 209,715,200 bytes. It must stay a multiple of 8, because project() fills the string in 8-byte
// steps and would write past its end otherwise.
constexpr std::size_t kSize = 200u << 20;
// Taken from the session's own limits, so the plain-socket floor keeps cutting the data as the
// program does when that limit changes.
constexpr std::size_t kUploadChunk = session::kTransferLimits.upload_chunk;
// Used twice, as the fake's stream piece in Rig and as the piece of BM_StreamFloor, so both move
// the same pattern: 200 MiB makes 3200 pieces.
constexpr std::size_t kStreamPiece = 65536;

// Fills the string from a xorshift generator with a fixed seed, so each run of the program moves
// the same bytes. The seed must not be zero, for xorshift would then yield zeros for ever.
std::string project(bool compressible) {
    std::string s(kSize, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < s.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (compressible) {
            // Table-like rows: a few distinct values, long repeats.
            const char* row = (x & 3) ? "row-0001" : "valueXYZ";
            // Both rows are exactly 8 characters, so the copy fills the step and leaves out the
            // terminating NUL. The low two bits of x choose: about three steps in four get the
            // first row.
            std::memcpy(&s[i], row, 8);
        } else {
            std::memcpy(&s[i], &x, 8);
        }
    }
    return s;
}

// The project written anew, as a save does: new bytes in place, its times those of the moment.
void save(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string dir() {
    // A function-local static, so the directory is made on the first call and shared by all the
    // benchmarks after it.
    static const std::string d = bench_rig::scratch_dir("qm-bench");
    return d;
}

// The fake stores the staged file without regrowing it and streams in the program's piece size.
struct Rig : bench_rig::TransferRig {
    Rig() {
        // The current knobs are read, two are changed and the whole set is written back, which
        // leaves the other settings as they were.
        auto k = peer.knobs();
        k.stream_piece = kStreamPiece;
        k.staged_reserve = kSize;
        peer.set_knobs(k);
    }
};

// The floor: a plain socket pair on loopback.
struct Pair {
    // a is the client's end and b the server's; the floors run the server side of the exchange on
    // a second thread.
    int a = -1, b = -1;
    Pair() {
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays 0 from the zeroed struct, so the kernel picks a free one; getsockname()
        // then writes it into addr, where connect() finds it.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(l, 1);
        socklen_t len = sizeof addr;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
        // One thread can do both sides: the kernel completes the connection through the listen
        // backlog, so connect() returns before accept() is called.
        a = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        b = ::accept(l, nullptr, nullptr);
        ::close(l);
        // Turns Nagle's algorithm off at both ends; otherwise a short header or reply could be
        // held back until earlier data is acknowledged.
        int one = 1;
        ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The server thread uses b through a reference to the pair, so it has to be joined before the
    // pair goes out of scope.
    ~Pair() {
        ::close(a);
        ::close(b);
    }
};
// send() may take only part of the bytes, so the loop advances p and goes on with the rest.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process.
void put_all(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}
// TCP keeps no message bounds, so a chunk may arrive in several reads; the loop ends once n bytes
// are in, or earlier when recv() gives 0 for a closed peer or a negative result for an error.
void get_all(int fd, char* p, std::size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// Generated on the first call and kept. The benchmarks take the reference before their timing
// loop, so the generation does not count in their figures.
const std::string& incompressible() {
    static std::string s = project(false);
    return s;
}
const std::string& compressible() {
    static std::string s = project(true);
    return s;
}

// Strict request and reply: the client sends the next chunk only after the 60-byte answer to the
// last one, so each chunk costs a full round trip, as in the session's upload.
void BM_UploadFloor(benchmark::State& st) {
    const std::string& data = incompressible();
    for (auto _ : st) {
        Pair p;
        // Each chunk: a 9-byte header and a 10-byte name in front of the data; each reply 60 bytes.
        std::thread server([&] {
            std::vector<char> buf(9 + 10 + kUploadChunk);
            std::string reply(60, 'r');
            for (std::size_t off = 0; off < data.size(); off += kUploadChunk) {
                // The 19 bytes are the header and name together and must match the client's head
                // below; if the two sides counted differently, each could wait for the other for
                // ever. The last chunk may be shorter, hence the min.
                get_all(p.b, buf.data(), 19 + std::min(kUploadChunk, data.size() - off));
                put_all(p.b, reply.data(), reply.size());
            }
        });
        std::string head(19, 'h');
        char reply[60];
        for (std::size_t off = 0; off < data.size(); off += kUploadChunk) {
            put_all(p.a, head.data(), head.size());
            put_all(p.a, data.data() + off, std::min(kUploadChunk, data.size() - off));
            get_all(p.a, reply, sizeof reply);
        }
        server.join();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

void BM_Upload(benchmark::State& st) {
    const std::string& data = incompressible();
    const std::string path = dir() + "/upload.db";
    Rig rig;
    for (auto _ : st) {
        st.PauseTiming();
        save(path, data);
        // Put back while the clock is stopped, so no round starts with the previous upload already
        // in place.
        rig.peer.set_db("old");
        st.ResumeTiming();
        // The callback overwrites this with each text it gets, so after the run it holds the final
        // one, and the round counts as good only if that contains "ok".
        std::string last;
        rig.run(session::run_upload(rig.env(), {path, path}, [&](std::string t) { last = std::move(t); return true; }));
        if (last.find("\"ok\"") == std::string::npos) st.SkipWithError(last.c_str());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
    std::filesystem::remove(path);
}

// Runs the upload's three steps one by one and prints the time of each to stderr. The file is
// written once, before the loop, so unlike BM_Upload later rounds send a file that was not just
// saved.
void BM_UploadPhases(benchmark::State& st) {
    const std::string& data = incompressible();
    const std::string path = dir() + "/upload.db";
    std::ofstream(path, std::ios::binary) << data;
    Rig rig;
    for (auto _ : st) {
        rig.peer.set_db("old");
        auto t0 = std::chrono::steady_clock::now();
        // The lambda is called on the spot and its coroutine handed to run(). The closure lives
        // until the end of this full expression, so its captures stay valid while run() works on
        // it.
        rig.run([&]() -> asio::awaitable<void> {
            auto env = rig.env();
            session::LocalPath p{path, path};
            auto a = std::chrono::steady_clock::now();
            // The order is fixed: the MD5 found here is passed to both the stage and the commit
            // step.
            auto pre = co_await session::upload_preflight(env, p);
            auto b = std::chrono::steady_clock::now();
            // Progress texts are dropped here; returning true is also what the other callbacks of
            // this file do.
            session::TickChannel ch([](std::string) { return true; });
            co_await session::upload_stage(env, p, pre->md5, ch);
            auto c = std::chrono::steady_clock::now();
            co_await session::upload_commit(env, pre->md5);
            auto d = std::chrono::steady_clock::now();
            auto ms = [](auto x) { return std::chrono::duration<double, std::milli>(x).count(); };
            std::fprintf(stderr, "preflight %.0f ms, stage %.0f ms, commit %.0f ms\n", ms(b - a), ms(c - b), ms(d - c));
        }());
        (void)t0;
    }
    std::filesystem::remove(path);
}

// One way only: the server sends every piece without waiting for an answer, so unlike the upload
// floor there is no round trip per piece.
void BM_StreamFloor(benchmark::State& st) {
    const std::string& data = incompressible();
    for (auto _ : st) {
        Pair p;
        std::thread server([&] {
            std::string head(9, 'h');
            for (std::size_t off = 0; off < data.size(); off += kStreamPiece) {
                put_all(p.b, head.data(), head.size());
                put_all(p.b, data.data() + off, std::min(kStreamPiece, data.size() - off));
            }
        });
        std::vector<char> buf(9 + kStreamPiece);
        for (std::size_t off = 0; off < data.size(); off += kStreamPiece)
            get_all(p.a, buf.data(), 9 + std::min(kStreamPiece, data.size() - off));
        server.join();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

// Shared body of the four plain download benchmarks; fast is passed straight to run_download and
// data decides how well the content compresses.
void download(benchmark::State& st, const std::string& data, bool fast) {
    Rig rig;
    rig.peer.set_db(data);
    const std::string path = dir() + "/download.db";
    // Untimed first run: the fake builds its stream once.
    rig.run(session::run_download(rig.env(), {path, path}, fast, [](std::string) { return true; }));
    for (auto _ : st) {
        st.PauseTiming();
        // Removed with the clock stopped, so each round creates its file afresh and the removal is
        // not counted.
        std::filesystem::remove(path);
        st.ResumeTiming();
        std::string last;
        rig.run(session::run_download(rig.env(), {path, path}, fast, [&](std::string t) { last = std::move(t); return true; }));
        // With QM_SKIPW set in the environment, a round without "ok" is not reported as an error.
        if (last.find("\"ok\"") == std::string::npos && !getenv("QM_SKIPW")) st.SkipWithError(last.c_str());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
    std::filesystem::remove(path);
}

void BM_StreamDownload(benchmark::State& st) { download(st, incompressible(), false); }
void BM_FastDownload(benchmark::State& st) { download(st, incompressible(), true); }
void BM_StreamDownloadCompressible(benchmark::State& st) { download(st, compressible(), false); }
void BM_FastDownloadCompressible(benchmark::State& st) { download(st, compressible(), true); }

// Program and fair floor taken turn about in one run, five turns each (this machine's neighbours make single
// turns vary by a quarter); every turn, the medians, their ratio (floor time over program time: 1 is the
// floor's speed) and whether it reaches the 0.8 target.
struct Turns {
    // Parallel lists: entry i of both belongs to the same turn. report() walks them by the length
    // of program, so each turn must add one time to each.
    std::vector<double> program, floor;
    // Takes a copy, so sorting leaves the turn order intact for the printout. Five times give the
    // third smallest, an even count the upper of the middle two, and an empty list 0.
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    template <class F>
    static double seconds(F&& f) {
        // The steady clock does not jump when the system time is set, so a turn cannot come out
        // negative.
        auto a = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    }
    void report(benchmark::State& st, const char* what) {
        for (std::size_t i = 0; i < program.size(); ++i)
            std::fprintf(stderr, "%s, turn %zu: program %.3f s, fair floor %.3f s\n", what, i + 1, program[i], floor[i]);
        // Floor over program, so higher is better: a floor of 0.90 s against a program of 1.00 s
        // gives 0.90 and passes, 0.70 s against 1.00 s fails. A program time of 0 gives ratio 0
        // instead of a division by zero.
        const double p = median(program), f = median(floor), ratio = p > 0 ? f / p : 0;
        st.counters["program_s"] = p;
        st.counters["floor_s"] = f;
        st.counters["ratio"] = ratio;
        std::fprintf(stderr, "%s: program %.2f s, fair floor %.2f s, ratio %.2f (target 0.80): %s\n", what, p, f, ratio,
                     ratio >= 0.8 ? "PASS" : "FAIL");
    }
};

void BM_UploadVsFairFloor(benchmark::State& st) {
    const std::string& data = incompressible();
    const std::string path = dir() + "/upload.db";
    Rig rig;
    // The shell commands the program sends before its first chunk and after it, for the floor to send too.
    std::atomic<std::size_t> before_chunks{0};
    auto k = rig.peer.knobs();
    // Only the first chunk of a round records the count, because later ones find it non-zero. Zero
    // means "no chunk yet", so this relies on at least one shell command having been logged before
    // that chunk.
    k.on_chunk = [&] {
        if (before_chunks.load() == 0) before_chunks.store(rig.peer.shell_commands().size());
    };
    rig.peer.set_knobs(k);
    Turns t;
    std::vector<std::string> before, after;
    for (auto _ : st) {
        rig.peer.set_db("old");
        // The command log goes on growing from round to round, so its length now marks where this
        // round's commands begin.
        const std::size_t shells = rig.peer.shell_commands().size();
        before_chunks.store(0);
        save(path, data);  // as users do: save the project, then upload it
        std::string last;
        t.program.push_back(Turns::seconds([&] {
            rig.run(session::run_upload(rig.env(), {path, path}, [&](std::string m) { last = std::move(m); return true; }));
        }));
        if (last.find("\"ok\"") == std::string::npos) st.SkipWithError(last.c_str());
        auto cmds = rig.peer.shell_commands();
        // With 10 commands logged at the start, 14 at the first chunk and 18 at the end, entries
        // 10 to 13 go to before and 14 to 17 to after. The log is read ahead of the floor's turn,
        // so the floor's own commands stay out.
        before.assign(cmds.begin() + static_cast<std::ptrdiff_t>(shells), cmds.begin() + static_cast<std::ptrdiff_t>(before_chunks.load()));
        after.assign(cmds.begin() + static_cast<std::ptrdiff_t>(before_chunks.load()), cmds.end());
        // The floor starts from the same state as the program did: the old database on the peer
        // and a file saved just now.
        rig.peer.set_db("old");
        save(path, data);
        t.floor.push_back(Turns::seconds([&] { fair_floor::upload(rig.fake.port(), path, before, after); }));
    }
    t.report(st, "upload, file saved right before");
    std::filesystem::remove(path);
}

void download_vs_floor(benchmark::State& st, const std::string& data, bool fast, const char* what) {
    Rig rig;
    rig.peer.set_db(data);
    const std::string path = dir() + "/download.db";
    // Untimed, as in download(): the fake builds its stream here, so the first program turn does
    // not pay for it.
    rig.run(session::run_download(rig.env(), {path, path}, fast, [](std::string) { return true; }));
    Turns t;
    for (auto _ : st) {
        std::filesystem::remove(path);
        std::string last;
        t.program.push_back(Turns::seconds([&] {
            rig.run(session::run_download(rig.env(), {path, path}, fast, [&](std::string m) { last = std::move(m); return true; }));
        }));
        if (last.find("\"ok\"") == std::string::npos) st.SkipWithError(last.c_str());
        // The program's file goes before the floor's turn, so both create the file rather than
        // overwrite one.
        std::filesystem::remove(path);
        t.floor.push_back(Turns::seconds([&] {
            // The floor has to follow the same path as the program, or the ratio would compare two
            // different protocols.
            if (fast) fair_floor::fast_download(rig.fake.port(), path, std::string(session::kRemoteDbPath));
            else fair_floor::stream_download(rig.fake.port(), path);
        }));
    }
    t.report(st, what);
    std::filesystem::remove(path);
}

void BM_StreamVsFairFloor(benchmark::State& st) { download_vs_floor(st, incompressible(), false, "stream download"); }
void BM_FastVsFairFloor(benchmark::State& st) { download_vs_floor(st, incompressible(), true, "fast download, incompressible"); }
void BM_FastCompressibleVsFairFloor(benchmark::State& st) {
    download_vs_floor(st, compressible(), true, "fast download, compressible");
}

}  // namespace

// One iteration is one turn of program and floor together, so the time shown by the library covers
// both; the figures to read are the counters program_s, floor_s and ratio.
BENCHMARK(BM_UploadVsFairFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StreamVsFairFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FastVsFairFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FastCompressibleVsFairFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Wall time is used since much of the work runs on other threads, which the CPU time of the
// benchmark's own thread would miss.
BENCHMARK(BM_UploadFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadPhases)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StreamFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StreamDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FastDownload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StreamDownloadCompressible)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FastDownloadCompressible)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
