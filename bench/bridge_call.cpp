// The blocking-call handler without a web view: a bare call (instanceIndex) as the floor, a small readFile
// from disk and from the embedded files, and 10 MiB through readFile and writeFileAbsoluteFromBase64.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bridge/calls/call_handler.hpp"
#include "bridge/calls/sync_scheme.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "host/core/file_source.hpp"
#include "roots/roots.hpp"

namespace {

namespace fs = std::filesystem;
constexpr size_t kBig = size_t{10} << 20;

class MemFiles : public host::FileSource {
public:
    // std::less<> lets find take a string_view directly, without building a std::string for each
    // lookup.
    std::map<std::string, std::string, std::less<>> files;
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files.find(key);
        if (it == files.end()) return std::nullopt;
        // Returns a copy of the content, so a read from here includes the cost of that copy.
        return it->second;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>& fn) const override {
        for (const auto& [k, v] : files) fn(k, v);
    }
};

struct Env {
    fs::path base;
    roots::Roots roots;
    MemFiles mem;
    bridge::CallContext ctx;
    std::string big_b64_body;

    Env() {
        common::log::init_with("warn", false);
        std::string tmpl = (fs::temp_directory_path() / "qm-bench-call-XXXXXX").string();
        base = ::mkdtemp(tmpl.data());
        roots.data = (base / "data").string();
        roots.app = base.string();
        roots.html = roots.data + "/html";
        roots.instance = roots.data;
        roots.temp = "/tmp";
        fs::create_directories(roots.html + "/js");
        std::ofstream(roots.html + "/js/small.js") << std::string(200, 's');
        std::string text(kBig, 'x');
        // Puts 163,840 newlines into the 10 MiB, the first at offset 0, so the text is not one
        // endless line.
        for (size_t i = 0; i < text.size(); i += 64) text[i] = '\n';
        std::ofstream(roots.html + "/big.txt", std::ios::binary) << text;
        mem.files["/index.html"] = "<html>start</html>";
        mem.files["/js/embedded.js"] = std::string(200, 'e');
        // The context points at members of this same object, so an Env must not be copied or
        // moved; env() hands out a reference to a single one.
        ctx.roots = &roots;
        ctx.assets = &mem;

        std::mt19937_64 rng(7);
        std::string bytes(kBig, '\0');
        // Takes the low byte of each random number, so all 256 byte values occur.
        for (auto& c : bytes) c = static_cast<char>(rng());
        // The request is built once here, so encoding is not timed. Base64 turns each 3 bytes into
        // 4 characters, which makes 13,981,016 characters from 10,485,760 bytes.
        big_b64_body = R"(["writeFileAbsoluteFromBase64",[")" + (base / "out.bin").string() + R"(",")" +
                       common::base64_encode(bytes) + R"("]])";
    }
    ~Env() { fs::remove_all(base); }
};

Env& env() {
    static Env e;
    return e;
}

void BM_BareCall(benchmark::State& state) {
    auto& e = env();
    // The call has a function name and no argument list, so nearly all of the time is the
    // handler's own work.
    for (auto _ : state) benchmark::DoNotOptimize(bridge::handle_call(R"(["instanceIndex"])", e.ctx));
}
BENCHMARK(BM_BareCall);

void BM_ReadFileSmallDisk(benchmark::State& state) {
    auto& e = env();
    // The flag lives in the shared Env and the context sees it through its pointer. Each readFile
    // benchmark sets it for itself, since an earlier one may have left the other value.
    e.roots.html_on_disk = true;
    for (auto _ : state) benchmark::DoNotOptimize(bridge::handle_call(R"(["readFile",["js/small.js"]])", e.ctx));
}
BENCHMARK(BM_ReadFileSmallDisk);

void BM_ReadFileSmallEmbedded(benchmark::State& state) {
    auto& e = env();
    e.roots.html_on_disk = false;
    // This name exists only in mem and js/small.js only on disk, so neither small read can be
    // served by the wrong source.
    for (auto _ : state) benchmark::DoNotOptimize(bridge::handle_call(R"(["readFile",["js/embedded.js"]])", e.ctx));
}
BENCHMARK(BM_ReadFileSmallEmbedded);

// The whole scheme handler (origin gate, headers) around the small read.
void BM_SchemeReadFileSmall(benchmark::State& state) {
    auto& e = env();
    e.roots.html_on_disk = true;
    // The request is filled once and reused, so building it is not part of the timing.
    host::SchemeRequest req;
    req.method = "POST";
    req.headers = {{"origin", "app://localhost"}};
    req.body = R"(["readFile",["js/small.js"]])";
    req.trusted = true;
    for (auto _ : state) benchmark::DoNotOptimize(bridge::sync_scheme_protocol(req, e.ctx));
}
BENCHMARK(BM_SchemeReadFileSmall);

void BM_ReadFile10MiB(benchmark::State& state) {
    auto& e = env();
    e.roots.html_on_disk = true;
    for (auto _ : state) benchmark::DoNotOptimize(bridge::handle_call(R"(["readFile",["big.txt"]])", e.ctx));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_ReadFile10MiB)->Unit(benchmark::kMillisecond);

void BM_WriteFromBase64_10MiB(benchmark::State& state) {
    auto& e = env();
    // Each iteration names the same out.bin, so the directory does not fill up with 10 MiB files.
    for (auto _ : state) benchmark::DoNotOptimize(bridge::handle_call(e.big_b64_body, e.ctx));
    // Counts the decoded bytes, not the longer base64 text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_WriteFromBase64_10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
