// A board page with 50 assets (about 1.5 MiB, two of them above one 98,304-byte chunk when compressed)
// fetched three ways in one run: through the web-configurator proxy (the session's shell request to a fake
// server that runs the tunnel's lines for real against a loopback web server), directly from that web
// server, and by running the same command lines with sh directly. Counters: median and p95 per asset,
// the total of one page, throughput, and the proxy's total over the plain shell work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "../tests/support/fake_board_shell.hpp"
#include "common/log.hpp"
#include "session/core/server_shell_ops.hpp"
#include "session/core/vyr_state.hpp"
#include "session/configurator/web_proxy.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAssets = 50;
constexpr int kRounds = 3;

std::map<std::string, std::string> page_assets() {
    std::map<std::string, std::string> files;
    std::mt19937 gen(5);
    // Two incompressible assets of 150 KB: staged on the board and read in two chunks each.
    for (int i = 0; i < 2; ++i) {
        std::string s(150'000, '\0');
        for (auto& c : s) c = static_cast<char>(gen());
        files[fmt::format("/asset{:02}.bin", i)] = std::move(s);
    }
    // 48 script-like assets of 25 KB.
    for (int i = 2; i < kAssets; ++i) {
        std::string s;
        while (s.size() < 25'000) s += fmt::format("function f{}(a, b) {{ return a * {} + b; }}\n", gen() % 1000, gen() % 97);
        s.resize(25'000);
        files[fmt::format("/asset{:02}.js", i)] = std::move(s);
    }
    return files;
}

std::string http_get(std::uint16_t port, const std::string& path, const std::string& cookie) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", path, port,
                                  cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
    asio::write(s, asio::buffer(req));
    std::string out;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

struct Stats {
    std::vector<double> per_asset_ms;
    double total_ms = 0;  // of all rounds (the sum of the per-asset times)
    std::uint64_t bytes = 0;
};

void report(benchmark::State& state, const std::string& name, Stats st) {
    std::sort(st.per_asset_ms.begin(), st.per_asset_ms.end());
    auto at = [&](double q) { return st.per_asset_ms[static_cast<size_t>(q * (st.per_asset_ms.size() - 1))]; };
    state.counters[name + "_median_ms"] = at(0.5);
    state.counters[name + "_p95_ms"] = at(0.95);
    state.counters[name + "_page_ms"] = st.total_ms / kRounds;
    state.counters[name + "_MiBps"] = static_cast<double>(st.bytes) / (1 << 20) / (st.total_ms / 1000);
}

void BM_WebProxyPage(benchmark::State& state) {
    common::log::init_with("warn", false);
    const auto files = page_assets();
    std::uint64_t page_bytes = 0;
    for (const auto& [_, body] : files) page_bytes += body.size();
    test_support::LoopbackWeb web(files);
    kelvo_fake::FakeServer board;  // keeps the frames it receives: the responder reads their payload
    test_support::answer_shell_with_sh(board);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    session::VyrState vyr;
    kelvo::ClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = board.port();
    cfg.user = "bench";
    cfg.password = "bench";
    asio::co_spawn(io, vyr.connect(io.get_executor(), [](std::string_view, const nlohmann::json&) {}, cfg), asio::use_future).get();
    for (int i = 0; i < 200 && !vyr.is_connected(); ++i) std::this_thread::sleep_for(10ms);

    // The lines the proxy ran for each asset, replayed by sh afterwards.
    std::mutex mu;
    std::vector<std::string>* recording = nullptr;
    session::CommandRunner runner = [&](std::string line) -> asio::awaitable<std::expected<std::string, std::string>> {
        {
            std::lock_guard lk(mu);
            if (recording) recording->push_back(line);
        }
        co_return co_await session::shell_text(vyr, std::move(line));
    };
    auto proxy = std::make_shared<session::WebProxy>(io.get_executor(), runner);
    const std::uint16_t local = proxy_listener(proxy, web.port()).value();
    const std::string cookie = fmt::format("{}={}", session::key_cookie_name(local), proxy->key_of(local).value());

    // The three ways alternate asset by asset, so a change in the machine's load hits them alike.
    auto ms_since = [](Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
    for (auto _ : state) {
        Stats via_proxy, direct, plain_sh;
        for (int round = 0; round < kRounds; ++round) {
            for (const auto& [path, body] : files) {
                std::vector<std::string> lines;
                {
                    std::lock_guard lk(mu);
                    recording = &lines;
                }
                auto t0 = Clock::now();
                auto answer = http_get(local, path, cookie);
                via_proxy.per_asset_ms.push_back(ms_since(t0));
                {
                    std::lock_guard lk(mu);
                    recording = nullptr;
                }
                if (answer.size() < body.size() || answer.compare(answer.size() - body.size(), body.size(), body) != 0)
                    state.SkipWithError(("proxy answer differs for " + path).c_str());
                t0 = Clock::now();
                for (const auto& line : lines) benchmark::DoNotOptimize(test_support::run_sh(line));
                plain_sh.per_asset_ms.push_back(ms_since(t0));
                t0 = Clock::now();
                benchmark::DoNotOptimize(http_get(web.port(), path, ""));
                direct.per_asset_ms.push_back(ms_since(t0));
            }
            via_proxy.bytes += page_bytes;
            plain_sh.bytes += page_bytes;
            direct.bytes += page_bytes;
        }
        for (Stats* st : {&via_proxy, &plain_sh, &direct})
            for (double ms : st->per_asset_ms) st->total_ms += ms;
        state.counters["proxy_over_sh"] = via_proxy.total_ms / plain_sh.total_ms;
        report(state, "proxy", std::move(via_proxy));
        report(state, "direct", std::move(direct));
        report(state, "sh", std::move(plain_sh));
    }
    asio::co_spawn(io, vyr.disconnect(), asio::use_future).get();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
BENCHMARK(BM_WebProxyPage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
