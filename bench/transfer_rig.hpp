// The transfer benchmarks' rig: a runtime, a blocking pool and a session logged in to the fake server with
// the transfer peer on it. The fake reads every payload but keeps none: recording hundreds of MiB per run
// would be the fake's cost, not the program's.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "kelvo/client.hpp"
#include "session/core/vyr_state.hpp"
#include "session/transfers/download.hpp"
#include "transfer_peer.hpp"

namespace bench_rig {

// A folder for the run's files, in memory where the machine has /dev/shm.
inline std::string scratch_dir(const char* tag) {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string t = base + "/" + tag + "-XXXXXX";
    return std::string(::mkdtemp(t.data()));
}

inline kelvo_fake::FakeServer::Options fake_options() {
    kelvo_fake::FakeServer::Options o;
    o.record = false;
    o.payloads = true;
    return o;
}

// As in the program: the session and the transfers run on a link thread of their own, the rest on a pool.
struct TransferRig {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    asio::io_context link{1};
    asio::executor_work_guard<asio::io_context::executor_type> link_guard = asio::make_work_guard(link);
    std::vector<std::thread> threads;
    asio::thread_pool blocking{4};
    kelvo_fake::FakeServer fake{fake_options()};
    transfer_peer::TransferPeer peer{fake};
    session::VyrState state;

    TransferRig() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        threads.emplace_back([this] { link.run(); });
        kelvo::ClientConfig c;
        c.host = "127.0.0.1";
        c.port = fake.port();
        c.user = "bench";
        c.password = "bench";
        run(state.connect(link.get_executor(), [](std::string_view, const nlohmann::json&) {}, c));
        while (!state.is_connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TransferRig() {
        run(state.disconnect());
        guard.reset();
        link_guard.reset();
        io.stop();
        link.stop();
        for (auto& t : threads) t.join();
    }
    void run(asio::awaitable<void> a) { asio::co_spawn(link, std::move(a), asio::use_future).get(); }
    session::TransferEnv env() { return {state, blocking.get_executor()}; }
};

}  // namespace bench_rig
