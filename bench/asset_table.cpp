// Embedded table: key lookup, one file's decompression, the page scheme's lookup with fallbacks, and the
// disk override's read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "embed_lib.hpp"
#include "host/core/asset_lookup.hpp"
#include "host/core/disk_or_embedded.hpp"
#include "host/core/embedded_table.hpp"

namespace {

// 2,700 keys like the web application's, with one 200 KB script and one 4 KB page.
struct Table {
    Table() {
        // The fixed seed gives the same script on each run, so decompression times can be compared
        // between runs.
        std::mt19937 rng(7);
        std::string script;
        // Lines are added until the size reaches 200,000 bytes, so the text ends with a whole line
        // and may pass that size by less than one line.
        for (int i = 0; script.size() < 200000; ++i) script += "function f" + std::to_string(rng() % 5000) + "(a, b) { return a + b * " + std::to_string(i) + "; }\n";
        std::string page = "<html>" + std::string(4000, 'p') + "</html>";
        for (int i = 0; i < 2700; ++i) keys.push_back("/components/type" + std::to_string(i) + "/view.js");
        keys.push_back("/js/big.js");
        keys.push_back("/index.html");
        for (size_t i = 0; i < keys.size(); ++i)
            blobs.push_back(embed::brotli_compress(keys[i] == "/js/big.js" ? script : keys[i] == "/index.html" ? page : "x"));
        // Entry i pairs keys[i] with blobs[i], and views below keeps the same order, so a position
        // means the same key in entries and in what build_slots sees.
        for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], blobs[i]});
        std::vector<std::string_view> views(keys.begin(), keys.end());
        slots = embed::build_slots(views);
        // These are raw pointers into entries and slots, so neither vector may grow after this.
        data = {entries.data(), entries.size(), slots.data(), slots.size(), nullptr, 0};
    }
    std::vector<std::string> keys, blobs;
    std::vector<host::EmbeddedEntry> entries;
    std::vector<uint32_t> slots;
    host::EmbeddedTableData data;
};

const Table& table() {
    // Built on first use and then shared. Each benchmark calls table() before its timed loop,
    // which keeps the compression of 2,702 values out of the figures.
    static Table t;
    return t;
}

void BM_FindKey(benchmark::State& state) {
    host::EmbeddedTable t(table().data);
    size_t i = 0;
    for (auto _ : state) {
        // The index cycles through the 2,700 component keys; the two keys added after them are not
        // asked for here.
        benchmark::DoNotOptimize(t.find(table().keys[i++ % 2700]));
    }
}
BENCHMARK(BM_FindKey);

void BM_GetScript200K(benchmark::State& state) {
    host::EmbeddedTable t(table().data);
    for (auto _ : state) benchmark::DoNotOptimize(t.get("/js/big.js"));
    // Counts the decompressed size, so the rate is in output bytes.
    state.SetBytesProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_GetScript200K);

void BM_LookupPage(benchmark::State& state) {
    host::EmbeddedTable t(table().data);
    for (auto _ : state) benchmark::DoNotOptimize(host::lookup_asset(t, "/index.html"));
}
BENCHMARK(BM_LookupPage);

void BM_LookupRouteFallback(benchmark::State& state) {
    host::EmbeddedTable t(table().data);
    // The table has no such key, so this times a miss plus the fallback.
    for (auto _ : state) benchmark::DoNotOptimize(host::lookup_asset(t, "/some/route"));
}
BENCHMARK(BM_LookupRouteFallback);

void BM_DiskOverrideRead(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "js");
    std::ofstream(dir / "js/a.js") << std::string(20000, 'a');
    auto cell = std::make_shared<host::UiDirOverride>();
    cell->set(dir.string());
    host::DiskOrEmbeddedAssets src(std::make_unique<host::EmbeddedTable>(table().data), cell);
    // The embedded table has no /js/a.js, so only the directory can supply it.
    for (auto _ : state) benchmark::DoNotOptimize(src.get("/js/a.js"));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskOverrideRead);

}  // namespace

BENCHMARK_MAIN();
