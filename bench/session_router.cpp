// Routing of incoming frames by the session actor's router, the six-digit number form and the plug-in
// envelope.
#include <benchmark/benchmark.h>

#include "session/core/events.hpp"
#include "session/core/quantum_envelope.hpp"
#include "session/core/router.hpp"

using namespace session;
using kelvo::Scope;
using kelvo::Value;

namespace {

// v is taken by value and moved on, so a caller's temporary is handed over without a copy here.
kelvo::Frame frame_of(Scope scope, std::uint32_t id, Value v) {
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(id);
    return std::move(f).with_value(std::move(v));
}

// Frames of plain parameters that nobody takes: each becomes a "vyr://parameter" event (to a no-op emitter).
// The subscribers hold other ids, so they cost a scan but take nothing.
void BM_RouteToEvents(benchmark::State& state) {
    // The two figures of each Args pair below: {8, 0} means eight subscribers and no waiters.
    const auto subscribers = state.range(0);
    const auto waiting = state.range(1);
    std::size_t emitted = 0;
    detail::Router router([&](std::string_view, const nlohmann::json&) { ++emitted; });
    router.link_up(1);
    // The receiving ends are held until the function returns, so no channel loses its receiver
    // while frames are routed.
    std::vector<kelvo::detail::Receiver<Bytes>> keep;
    for (int i = 0; i < subscribers; ++i) {
        auto [tx, rx] = kelvo::detail::make_channel<Bytes>(1 << 20);
        router.add_subscriber({static_cast<std::uint32_t>(900000 + i)}, std::move(tx));
        keep.push_back(std::move(rx));
    }
    std::vector<kelvo::detail::Receiver<detail::ReplyResult>> replies;
    for (int i = 0; i < waiting; ++i) {
        auto [tx, rx] = kelvo::detail::make_channel<detail::ReplyResult>(1);
        // Ids from 500000 up, clear of the routed 1000 to 1063, so these waiters stay unanswered
        // throughout the run.
        router.add_waiter(static_cast<std::uint32_t>(500000 + i), static_cast<std::uint64_t>(i), std::move(tx));
        replies.push_back(std::move(rx));
    }
    std::vector<kelvo::Frame> frames;
    for (std::uint32_t i = 0; i < 64; ++i) frames.push_back(frame_of(Scope::Response, 1000 + i, Value::Float{1.5f * i}));
    std::size_t n = 0;
    // The mask works as a modulo because there are 64 frames, a power of two: the 65th call has n
    // = 64 and takes frame 0 again.
    for (auto _ : state) router.route(frames[n++ & 63], 1);
    benchmark::DoNotOptimize(emitted);
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RouteToEvents)->Args({0, 0})->Args({1, 0})->Args({8, 0})->Args({0, 1000});

// A request's waiter registered and answered by its Response frame.
void BM_RouteToRequest(benchmark::State& state) {
    // No emitter is given: each frame routed here has a waiter to take it, registered just before.
    detail::Router router(nullptr);
    router.link_up(1);
    auto frame = frame_of(Scope::Response, 1010017, Value::String{"SERIAL-123"});
    std::uint64_t seq = 0;
    for (auto _ : state) {
        auto [tx, rx] = kelvo::detail::make_channel<detail::ReplyResult>(1);
        router.add_waiter(1010017, ++seq, std::move(tx));
        router.route(frame, 1);
        benchmark::DoNotOptimize(rx.try_receive());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteToRequest);

// Frames of a subscribed id: copied to the one matching subscriber.
void BM_RouteToSubscriber(benchmark::State& state) {
    detail::Router router(nullptr);
    router.link_up(1);
    // The cast gives the largest size_t, so the capacity is out of reach; the loop below empties
    // the channel itself.
    auto [tx, rx] = kelvo::detail::make_channel<Bytes>(static_cast<std::size_t>(-1));
    router.add_subscriber({1010022}, std::move(tx));
    auto frame = frame_of(Scope::Response, 1010022, Value::Binary{std::vector<std::uint8_t>(1024, 7)});
    std::size_t n = 0;
    for (auto _ : state) {
        router.route(frame, 1);
        // At n = 1024, 2048 and so on the low ten bits are zero and the queue is emptied, which
        // holds the backlog to about 1 MiB of payload; the draining is part of the measured time.
        if ((++n & 1023) == 0)
            while (rx.try_receive().status == kelvo::detail::ChanStatus::Ok) {}
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RouteToSubscriber);

void BM_FormatNumber(benchmark::State& state) {
    // Whole, fractional, negative, very small and large inputs; 0.1f widens to a double slightly
    // above 0.1. Eight entries let the mask 7 pick them in turn.
    const double xs[] = {1, 0.5, 4321.5678, 654321.7, 7654321, 0.00004321, -2.75, 0.1f};
    std::size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(format_number(xs[n++ & 7]));
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FormatNumber);

void BM_EnvelopeBuildAndParse(benchmark::State& state) {
    std::string text = R"({"plugin":"lights","cmd":"set","args":[1,2,3]})";
    // A view into text, not a copy, so text must outlive the loop.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (auto _ : state) {
        auto env = QuantumEnvelope::build(bytes);
        benchmark::DoNotOptimize(QuantumEnvelope::parse(env));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeBuildAndParse);

}  // namespace

BENCHMARK_MAIN();
