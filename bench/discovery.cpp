// Server discovery in a private network namespace (the binary re-starts itself under `unshare -rn`), with
// the real times:
// - LAN: N servers, each on its own 127.0.0.x, answer the probe; from the run's start to each record and to
//   the end of the run, against each server's reply time.
// - Registry: the registry lists N addresses that accept TCP on 18000 and serve server_info.php (and send no
//   unicast reply, so each probe waits out the 2 s reply wait); the road's time after the registry's answer.
#include <benchmark/benchmark.h>

#include <future>

#include "../tests/session/discovery_netns/netns.hpp"
#include "../tests/session/discovery_netns/netns_enter.hpp"
#include "../tests/session/discovery_netns/sink.hpp"
#include "kelvo/client.hpp"
#include "session/discovery/discovery_run.hpp"

namespace netns {
std::string& unavailable_reason() {
    static std::string reason;
    return reason;
}
}  // namespace netns

namespace {

using namespace netns;
using session::DiscoveryOptions;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_LanRecords(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<UdpResponder>> servers;
    for (int i = 0; i < n; ++i) {
        std::string ip = "127.0.0." + std::to_string(2 + i);
        servers.push_back(std::make_unique<UdpResponder>(ip, "vyr-kore-wa-desu|T|S" + std::to_string(i) + "|N"));
    }
    double worst_lag = 0, resolve_after_last = 0, last_record = 0;
    for (auto _ : state) {
        RecordingSink sink;
        DiscoveryOptions options;
        options.registry_url = "http://127.0.0.1:9/vyrlocalip-json.php";   // refused at once
        std::promise<Clock::time_point> done;
        auto start = Clock::now();
        session::start_discovery(std::chrono::milliseconds(5000), sink.sink(), options,
                                 [](std::function<void()> f) { std::thread(std::move(f)).detach(); },
                                 [&](auto) { done.set_value(Clock::now()); });
        auto end = done.get_future().get();
        auto ips = sink.ips();
        auto times = sink.times();
        if (static_cast<int>(ips.size()) != n) state.SkipWithError("not every server was reported");
        Clock::time_point last_reply{};
        for (size_t i = 0; i < ips.size(); ++i) {
            int idx = std::stoi(ips[i].substr(ips[i].rfind('.') + 1)) - 2;
            auto reply = servers[idx]->first_reply();
            worst_lag = std::max(worst_lag, ms(times[i] - reply));
            last_reply = std::max(last_reply, reply);
            last_record = std::max(last_record, ms(times[i] - start));
        }
        resolve_after_last = ms(end - last_reply);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["worst_record_lag_ms"] = worst_lag;
    state.counters["last_record_ms"] = last_record;
    state.counters["resolve_after_last_reply_ms"] = resolve_after_last;
}
BENCHMARK(BM_LanRecords)->Arg(1)->Arg(16)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RegistryProbes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // One listener on every local address: 198.18.1.x to 198.18.(1 + n / 256).x are the registry's servers.
    TcpListener checks("0.0.0.0", kelvo::kDefaultPort);
    HttpServer pages("0.0.0.0", 80, [](const std::string&) {
        return HttpAnswer{200, R"({"quorvel_config":{"skin":"S","name":"N"}})"};
    });
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; ++i)
        list.push_back({{"ip", "198.18." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256)}, {"license", "L"}});
    std::atomic<int64_t> answered{0};
    HttpServer registry("127.0.0.1", 0, [&](const std::string&) {
        answered = Clock::now().time_since_epoch().count();
        return HttpAnswer{200, nlohmann::json{{"devices", list}}.dump()};
    });
    DiscoveryOptions options;
    options.registry_url = "http://127.0.0.1:" + std::to_string(registry.port()) + "/vyrlocalip-json.php";
    double after_answer = 0;
    size_t records = 0;
    for (auto _ : state) {
        auto found = session::registry_road(options);
        auto end = Clock::now();
        records = found.size();
        after_answer = ms(end - Clock::time_point(Clock::duration(answered.load())));
        state.SetIterationTime(std::chrono::duration<double>(end - Clock::time_point(Clock::duration(answered.load()))).count());
    }
    if (static_cast<int>(records) != n) state.SkipWithError("not every address gave a record");
    state.counters["done_after_registry_answer_ms"] = after_answer;
}
BENCHMARK(BM_RegistryProbes)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string reason = netns::enter_private_network(argc, argv);
    if (!reason.empty()) {
        fprintf(stderr, "discovery benchmarks need a private network namespace: %s\n", reason.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
