// Shared pieces of the proxy tests: a runtime, a scripted board behind a stub command runner, gzip, and a
// blocking HTTP client on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "session/configurator/board_tunnel.hpp"
#include "support/gzip.hpp"

namespace proxy_test {

using test_support::gzip;

// The server's JSON reply to a shell command.
inline std::string shell_reply(std::string_view info, std::string_view err = "0") {
    return nlohmann::json{{"err", err}, {"info", info}}.dump();
}

// The inline answer line for curl output `answer` with exit code `rc`.
inline std::string inline_reply(std::string_view answer, int rc = 0) {
    return shell_reply("D:" + std::to_string(rc) + ":" + common::base64_encode(gzip(answer)));
}

// An io_context run by a few threads for the life of the object.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    explicit Runtime(int n = 3) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io, std::move(a), asio::use_future).get();
    }
};

// A board behind the stub runner: answers every command line with `answer(line)`, after `delay`, and keeps
// the lines and the most exchanges seen at once.
struct FakeBoard {
    using Answer = std::function<std::expected<std::string, std::string>(const std::string&)>;
    Answer answer;
    std::chrono::milliseconds delay{0};
    std::mutex mu;
    std::vector<std::string> lines;
    std::atomic<int> running{0}, most{0};

    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return lines;
    }
    session::CommandRunner runner() {
        return [this](std::string line) -> asio::awaitable<std::expected<std::string, std::string>> {
            {
                std::lock_guard lk(mu);
                lines.push_back(line);
            }
            int now = ++running;
            int prev = most.load();
            while (now > prev && !most.compare_exchange_weak(prev, now)) {
            }
            if (delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, delay);
                co_await t.async_wait(asio::use_awaitable);
            }
            --running;
            co_return answer(line);
        };
    }
};

// Sends raw bytes to 127.0.0.1:port and reads until the proxy closes.
inline std::string http_exchange(std::uint16_t port, std::string_view request) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(s, asio::buffer(request));
    std::string out;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

inline std::string status_line(std::string_view answer) {
    return std::string(answer.substr(0, answer.find("\r\n")));
}
inline std::string body_of(std::string_view answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

}  // namespace proxy_test
