// ETSProject_readFiles of as many 410 KiB entries as one call may read (just under its byte limit, about
// 95 MiB of archive), against `unzip -p` of the same entries in one process.
#include <sys/resource.h>
#include <zip.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bridge/project/knx_archive.hpp"
#include "bridge/project/project_limits.hpp"
#include "common/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEntryBytes = 410 * 1024;
// Sized under the per-call limit: a call past it is refused at once and would measure nothing.
constexpr int kEntries = static_cast<int>(bridge::kProjectLimits.ets_call_bytes / (kEntryBytes + 4096));

struct Archive {
    fs::path base;
    std::string path;
    std::string names;  // "\n"-separated
    std::vector<std::string> entry_data;

    Archive() {
        common::log::init_with("warn", false);
        std::string tmpl = (fs::temp_directory_path() / "qm-bench-knx-XXXXXX").string();
        base = ::mkdtemp(tmpl.data());
        path = (base / "project.knxproj").string();
        std::mt19937_64 rng(7);
        static constexpr char hex[] = "0123456789abcdef";
        entry_data.resize(kEntries);
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        for (int i = 0; i < kEntries; ++i) {
            std::string& s = entry_data[static_cast<size_t>(i)];
            // XML-like lines whose random attribute values keep the deflate ratio near 2:1.
            while (s.size() < kEntryBytes) {
                s += "<GroupAddress Id=\"P-0341-0_GA-" + std::to_string(s.size()) + "\" Name=\"";
                for (int k = 0; k < 48; ++k) s.push_back(hex[rng() & 15]);
                s += "\" Address=\"" + std::to_string(rng() % 65536) + "\" />\n";
            }
            std::string name = "P-0341/" + std::to_string(i % 10) + "/entry-" + std::to_string(i) + ".xml";
            names += name + "\n";
            zip_source_t* src = zip_source_buffer(z, s.data(), s.size(), 0);
            zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
            zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
        }
        zip_close(z);
        entry_data.clear();
        std::ofstream(base / "names.txt") << names;
    }
    ~Archive() { fs::remove_all(base); }
};

Archive& archive() {
    static Archive a;
    return a;
}

void BM_ReadFiles(benchmark::State& state) {
    auto& a = archive();
    size_t bytes = 0;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        auto r = bridge::ets_read_files(a.path, a.names, state.range(0) ? "GroupAddress" : "");
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        std::string out = std::move(*r);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    ::getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // CPU of all threads per call: against the wall time it shows how much of the machine the call had.
    state.counters["cpu_s_per_call"] = (secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) -
                                        secs(before.ru_stime)) / static_cast<double>(state.iterations());
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(a.path)) / (1 << 20);
    state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_UnzipP(benchmark::State& state) {
    auto& a = archive();
    std::string cmd = "xargs -a '" + (a.base / "names.txt").string() + "' -d '\\n' sh -c 'exec unzip -p \"$0\" \"$@\"' '" +
                      a.path + "' > /dev/null";
    // One unzip process for all the names (xargs splits only past the argument limit, far above this count).
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
}

}  // namespace

BENCHMARK(BM_UnzipP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
