// 1 GiB sent as 512 KiB Binary frames from the client to the fake server over loopback, beside a plain
// Asio socket writing the same bytes to a plain receiver in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "fake_server.hpp"
#include "kelvo/client.hpp"

using namespace kelvo;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFrame = 512 * 1024;
constexpr std::size_t kFrames = 2048;  // 1 GiB of payload
constexpr std::size_t kWarmup = 256;

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

std::vector<std::uint8_t> payload() {
    std::vector<std::uint8_t> v(kFrame);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 13);
    return v;
}

void BM_KelvoClientSend1GiB(benchmark::State& state) {
    Runtime rt;
    kelvo_fake::FakeServer::Options opt;
    opt.record = false;
    kelvo_fake::FakeServer fake(opt);
    ClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = fake.port();
    cfg.user = "bench";
    cfg.password = "bench";
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    if (!fake.wait_links(1)) {
        state.SkipWithError("no link");
        return;
    }
    const Value data = Value::Binary{payload()};
    std::uint64_t expected = 0;
    auto round = [&](std::size_t frames) {
        expected += frames * kFrame;
        auto done = asio::co_spawn(
            rt.io,
            [&]() -> asio::awaitable<bool> {
                for (std::size_t i = 0; i < frames; ++i) {
                    Frame f = Frame::make(Scope::Write);
                    f.set_param_id(1010040);
                    auto bytes = std::move(f).with_value(data).into_bytes();
                    auto r = co_await client.send(std::move(bytes));
                    if (!r) co_return false;
                }
                co_return true;
            },
            asio::use_future);
        return done.get() && fake.wait_payload_bytes(expected, 60s);
    };
    round(kWarmup);  // steady state first: socket buffers grown, frame buffers recycled
    for (auto _ : state) {
        if (!round(kFrames)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrames * kFrame));
    asio::co_spawn(rt.io, client.shutdown(), asio::use_future).wait_for(5s);
}

// A receiver that only counts bytes, for the plain socket.
struct Sink {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> bytes{0};
    std::thread thread;
    Sink() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            int fd = ::accept(listen_fd, nullptr, nullptr);
            std::vector<std::uint8_t> buf(256 * 1024);
            for (;;) {
                ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                bytes += static_cast<std::uint64_t>(r);
            }
            ::close(fd);
        });
    }
    ~Sink() {
        ::shutdown(listen_fd, SHUT_RDWR);
        thread.join();
        ::close(listen_fd);
    }
};

// ring > 1: the bytes come from that many distinct frame buffers in turn, as many as the client's two
// queues hold at most (64 + 64), so they are no longer hot in the cache; ring 1 writes one buffer again.
void BM_PlainAsioSend1GiB(benchmark::State& state) {
    const auto ring = static_cast<std::size_t>(state.range(0));
    Runtime rt;
    Sink sink;
    asio::ip::tcp::socket socket(rt.io);
    socket.connect({asio::ip::make_address("127.0.0.1"), sink.port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    // The same bytes the client writes: a 9-byte header and the payload, per frame.
    Frame f = Frame::make(Scope::Write);
    f.set_param_id(1010040);
    const auto bytes = std::move(f).with_value(Value::Binary{payload()}).into_bytes();
    std::vector<kelvo::Bytes> buffers(ring, bytes);
    std::uint64_t expected = 0;
    auto round = [&](std::size_t frames) {
        expected += frames * bytes.size();
        auto done = asio::co_spawn(
            rt.io,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < frames; ++i)
                    co_await asio::async_write(socket, asio::buffer(buffers[i % ring]), asio::use_awaitable);
            },
            asio::use_future);
        done.get();
        while (sink.bytes.load() < expected) std::this_thread::sleep_for(50us);
    };
    round(kWarmup);
    for (auto _ : state) round(kFrames);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrames * kFrame));
    socket.close();
}

}  // namespace

// Alternated so that load on the machine hits both alike.
BENCHMARK(BM_KelvoClientSend1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAsioSend1GiB)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAsioSend1GiB)->Arg(128)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelvoClientSend1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAsioSend1GiB)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAsioSend1GiB)->Arg(128)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
