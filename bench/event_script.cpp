// The page's event script for one big value: the escaper that builds it against the serialiser it replaced
// (one formatted write per control byte) and against the floor, one copy of the finished script into a new
// buffer (what any builder must at least write). The memory is handed back to the system after every run, so
// that each run, the floor's too, writes fresh pages as a script built in the program does. Three values of 16 MiB: plain ASCII, control bytes (every
// byte escaped, the script four times the value) and UTF-8 prose with a few bytes that are not UTF-8.
// Target: building the script costs at most 8 copies of it (a small multiple of a copy), for every value.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/event_script.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{16} << 20;
constexpr double kTargetCopies = 8.0;
std::map<int, double> g_copies;   // the last run of each value
const char* const kNames[] = {"plain", "control", "utf8"};

const std::string& text(int kind) {
    static std::map<int, std::string> texts;
    auto& t = texts[kind];
    if (!t.empty()) return t;
    t.reserve(kSize);
    std::uint32_t x = 12345;
    const char* prose = "Grüße aus Köln, 東京 und Zürich; \xF0\x9F\x99\x82 \xff ok ";
    while (t.size() < kSize) {
        x = x * 1664525u + 1013904223u;
        if (kind == 0) t.push_back(static_cast<char>(' ' + (x >> 24) % 90));
        else if (kind == 1) t.push_back(static_cast<char>((x >> 24) % 32));
        else t += prose;
    }
    t.resize(kSize);
    return t;
}

nlohmann::json payload(int kind) { return {{"ParameterID", "4242"}, {"value", text(kind)}, {"frameScope", "Write"}}; }

std::map<int, double> g_copy_seconds;

template <class F>
double timed(benchmark::State& state, F f) {
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    return total / static_cast<double>(state.iterations());
}

void BM_CopyOfTheScript(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string script = host::event_script("vyr://parameter", payload(kind));
    g_copy_seconds[kind] = timed(state, [&] {
        std::string c(script);
        benchmark::DoNotOptimize(c.data());
    });
    state.SetLabel(kNames[kind]);
}

// The serialiser the event text was built with before.
void BM_ScriptBefore(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const auto p = payload(kind);
    timed(state, [&] {
        std::string s = "window.__QM__&&window.__QM__._event(\"vyr://parameter\",";
        s += p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        s += ')';
        benchmark::DoNotOptimize(s.data());
    });
    state.SetLabel(kNames[kind]);
}

void BM_ScriptAfter(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const auto p = payload(kind);
    const double seconds = timed(state, [&] {
        std::string s = host::event_script("vyr://parameter", p);
        benchmark::DoNotOptimize(s.data());
    });
    state.SetLabel(kNames[kind]);
    const double copies = seconds / g_copy_seconds[kind];
    state.counters["copies"] = copies;
    g_copies[kind] = copies;
}

}  // namespace

BENCHMARK(BM_CopyOfTheScript)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ScriptBefore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ScriptAfter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool ok = true;
    for (const auto& [kind, copies] : g_copies) {
        ok = ok && copies <= kTargetCopies;
        std::printf("%s  event script of a %zu MiB %s value: %.2f copies of the script (target <= %.0f)\n",
                    copies <= kTargetCopies ? "PASS" : "FAIL", kSize >> 20, kNames[kind], copies, kTargetCopies);
    }
    return ok ? 0 : 1;
}
