// Peak memory of the upload and the stream download at 20, 200 and 1000 MiB: how far the process's peak
// resident size rises above its figure just before the transfer, with a fake server that keeps nothing
// of what it is sent and streams from one repeated piece (so the fake's own memory stays out of the
// figure). Target: within 64 MiB of idle at every size. Local files live in /dev/shm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "common/md5.hpp"
#include "kelvo/client.hpp"
#include "session/core/vyr_state.hpp"
#include "session/transfers/download.hpp"
#include "session/transfers/upload.hpp"
#include "transfer_peer.hpp"
#include "transfer_rig.hpp"

using namespace std::chrono_literals;
namespace tp = transfer_peer;

namespace {

// One piece is 1 MiB, so a benchmark argument of 200 means 200 pieces. The size must stay a
// multiple of 8, because piece() fills it in 8-byte steps, and of 65536, so that the stream frames
// cut it evenly.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::uint64_t kTargetMiB = 64;

// Reads the VmHWM line, the kernel's high-water mark of resident memory, in KiB. stoull skips the
// blanks after the colon and stops before the unit. Without such a line the result is 0.
std::uint64_t peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}
// Writing 5 to clear_refs makes Linux drop the high-water mark to the present resident size.
// Without it, the peak of an earlier, larger run would hide the growth of the next one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Built on the first call and shared from then on. Both benchmarks reach it through repeated_md5
// before they take their idle figure, so this 1 MiB is part of the baseline.
const std::string& piece() {
    static const std::string p = [] {
        std::string s(kPiece, '\0');
        // A fixed non-zero seed gives the same bytes in every run. The xorshift steps below would
        // stay at zero for ever if they started from zero.
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < s.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&s[i], &x, 8);
        }
        return s;
    }();
    return p;
}

// Digest of the piece repeated the given number of times, fed one piece at a time, so the expected
// value for 1000 MiB is found without holding 1000 MiB.
std::string repeated_md5(std::size_t pieces) {
    common::Md5Stream m;
    for (std::size_t i = 0; i < pieces; ++i) m.update(piece());
    return m.hex();
}

// The static keeps one folder for the whole process, where each call to scratch_dir would make a
// new one.
std::string dir() {
    static const std::string d = bench_rig::scratch_dir("qm-bench-mem");
    return d;
}

using Rig = bench_rig::TransferRig;

// Takes KiB and reports MiB: a growth of 65536 KiB is 64.0 MiB and still passes, as the limit is
// inclusive. PASS or FAIL is only printed and does not fail the benchmark.
void report(benchmark::State& st, const char* what, std::uint64_t grew_kib) {
    const double mib = static_cast<double>(grew_kib) / 1024.0;
    st.counters["peak_above_idle_MiB"] = mib;
    std::fprintf(stderr, "%s %lld MiB: peak %.1f MiB above idle (target %llu MiB): %s\n", what,
                 static_cast<long long>(st.range(0)), mib, static_cast<unsigned long long>(kTargetMiB),
                 mib <= static_cast<double>(kTargetMiB) ? "PASS" : "FAIL");
}

// The fake keeps a running digest of the staged bytes instead of the file.
void BM_UploadPeak(benchmark::State& st) {
    const auto pieces = static_cast<std::size_t>(st.range(0));
    const std::string path = dir() + "/upload.db";
    {
        // The inner scope closes the file, so all of it is written out before the upload reads it.
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < pieces; ++i) out << piece();
    }
    const std::string md5 = repeated_md5(pieces);
    Rig rig;
    auto staged = std::make_shared<common::Md5Stream>();
    auto staged_md5 = std::make_shared<std::string>();
    rig.peer.set_intercept([&, staged, staged_md5](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        switch (r.param_id) {
            // A delete starts a fresh digest, so bytes staged earlier do not count towards the
            // next file.
            case tp::kFileDelete: *staged = common::Md5Stream(); return tp::string_reply(r.param_id, tp::json_reply("0", ""));
            case tp::kFileWrite: {
                // The first payload byte gives the length of a prefix that follows it. With a
                // value of 9, skip is 10 and the digest starts at the eleventh byte.
                const std::size_t skip = 1 + r.payload[0];
                staged->update(std::string_view(reinterpret_cast<const char*>(r.payload.data()) + skip, r.payload.size() - skip));
                return tp::string_reply(r.param_id, tp::json_reply("0", ""));
            }
            case tp::kFileMd5: *staged_md5 = staged->hex(); return tp::string_reply(r.param_id, *staged_md5);
            case tp::kDbChange: return tp::string_reply(r.param_id, tp::json_reply("0", "ok"));
            // Until a file digest has been asked for in this run, the answer is 32 f's, which does
            // not match the file. Afterwards it is the digest of the staged bytes.
            case tp::kDbMd5: return tp::string_reply(r.param_id, staged_md5->empty() ? std::string(32, 'f') : *staged_md5);
            default: return std::nullopt;
        }
    });
    std::uint64_t grew = 0;
    for (auto _ : st) {
        // Must be emptied before each run, or the database digest would match from the start.
        staged_md5->clear();
        reset_peak();
        const std::uint64_t idle = peak_kib();
        std::string last;
        rig.run(session::run_upload(rig.env(), {path, path}, [&](std::string m) { last = std::move(m); return true; }));
        grew = std::max(grew, peak_kib() - idle);
        // The last message must report ok and the staged digest must equal the file's, so a low
        // peak from an incomplete upload is not accepted.
        if (last.find("\"ok\"") == std::string::npos || *staged_md5 != md5) st.SkipWithError(last.c_str());
    }
    report(st, "upload", grew);
    std::filesystem::remove(path);
}

// The stream is written from one repeated piece by a thread of the bench, as fast as the socket takes it.
void BM_StreamPeak(benchmark::State& st) {
    const auto pieces = static_cast<std::size_t>(st.range(0));
    const std::string md5 = repeated_md5(pieces);
    const std::string path = dir() + "/download.db";
    Rig rig;
    rig.peer.set_intercept([&](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id == tp::kDbMd5) return tp::string_reply(r.param_id, md5);
        if (r.param_id == tp::kDbDownload) return tp::Bytes{};
        return std::nullopt;
    });
    // One piece cut into 16 frames of 64 KiB, joined in one buffer. It is built before the idle
    // figure is taken and sent again for each piece, so the sender's memory does not grow with the
    // size.
    const tp::Bytes frame64k = [] {
        tp::Bytes all;
        for (std::size_t off = 0; off < kPiece; off += 65536) {
            auto f = tp::binary_frame(tp::kDbDownload, piece().substr(off, 65536));
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }();
    std::uint64_t grew = 0;
    for (auto _ : st) {
        std::filesystem::remove(path);
        reset_peak();
        const std::uint64_t idle = peak_kib();
        // Counted before the download starts; the wait below ends when the count changes, so no
        // stream data goes out ahead of the request.
        const int asked = rig.peer.count(tp::kDbDownload);
        std::string last;
        auto done = asio::co_spawn(rig.link, session::run_download(rig.env(), {path, path}, false,
                                                                 [&](std::string m) { last = std::move(m); return true; }),
                                   asio::use_future);
        while (rig.peer.count(tp::kDbDownload) == asked) std::this_thread::sleep_for(1ms);
        // The total length goes first, then the data, then the closing zero status. The length is
        // sent in 32 bits: 1000 pieces make 1,048,576,000 bytes, which fits, while 4096 pieces
        // would wrap to 0.
        rig.fake.send_mon(kelvo_fake::encode(tp::kResponse, tp::kKindULong, tp::kDbDownload,
                                             static_cast<std::uint32_t>(pieces * kPiece)));
        for (std::size_t i = 0; i < pieces; ++i) rig.fake.send_mon(frame64k);
        rig.fake.send_mon(kelvo_fake::encode(tp::kResponse, tp::kKindUChar, tp::kDbDownload, 0));
        // Waits for the download to end before the peak is read, and rethrows an exception that
        // left it.
        done.get();
        grew = std::max(grew, peak_kib() - idle);
        if (last.find("\"ok\"") == std::string::npos) st.SkipWithError(last.c_str());
    }
    report(st, "stream download", grew);
    std::filesystem::remove(path);
}

}  // namespace

// The arguments are counts of 1 MiB pieces. Real time is used because the transfer runs on the
// rig's threads, not on the one being timed.
BENCHMARK(BM_UploadPeak)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StreamPeak)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
