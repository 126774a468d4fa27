// A small runtime, an event pump and log capture for driving the client from tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common/log.hpp"
#include "kelvo/client.hpp"
#include "test_util.hpp"

namespace kelvo_test {

using namespace std::chrono_literals;

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    explicit Runtime(int n = 2) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() { stop(); }
    // Stops the threads; what is still queued is destroyed with the context, never run.
    void stop() {
        guard.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    // Runs a coroutine on the runtime and waits for it; nullopt when it has not finished in time (scaled).
    template <class T>
    std::optional<T> run(asio::awaitable<T> a, std::chrono::milliseconds timeout = 5s) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        if (f.wait_for(scaled(timeout)) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
    bool run_void(asio::awaitable<void> a, std::chrono::milliseconds timeout = 5s) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        if (f.wait_for(scaled(timeout)) != std::future_status::ready) return false;
        f.get();
        return true;
    }
};

// Takes every event of a client into a queue that tests wait on with time limits.
class EventPump {
public:
    EventPump(Runtime& rt, kelvo::KelvoClient& client) {
        asio::co_spawn(rt.io, loop(client), asio::detached);
    }
    std::optional<kelvo::KelvoEvent> next(std::chrono::milliseconds timeout = 5s) {
        return next_until(std::chrono::steady_clock::now() + scaled(timeout));
    }
    // The next event that is not a received frame.
    std::optional<kelvo::KelvoEvent> next_state(std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + scaled(timeout);
        for (;;) {
            auto e = next_until(until);
            if (!e || e->type != kelvo::KelvoEvent::Type::Frame) return e;
        }
    }
    bool wait_end(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, scaled(timeout), [&] { return ended_; });
    }
    bool ended() {
        std::lock_guard lock(m_);
        return ended_;
    }
    // Waits until `n` events are queued and not taken.
    bool wait_queued(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return q_.size() >= n; });
    }
    std::size_t queued() {
        std::lock_guard lock(m_);
        return q_.size();
    }

private:
    std::optional<kelvo::KelvoEvent> next_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(m_);
        cv_.wait_until(lock, until, [&] { return !q_.empty() || ended_; });
        if (q_.empty()) return std::nullopt;
        auto e = std::move(q_.front());
        q_.pop_front();
        return e;
    }
    asio::awaitable<void> loop(kelvo::KelvoClient& client) {
        for (;;) {
            auto e = co_await client.next_event();
            std::lock_guard lock(m_);
            if (!e) {
                ended_ = true;
                cv_.notify_all();
                co_return;
            }
            q_.push_back(std::move(*e));
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<kelvo::KelvoEvent> q_;
    bool ended_ = false;
};

// Captures the log lines written while it lives.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "info,kelvo_client=debug") {
        common::log::init_with(filter, false);
        common::log::set_sink(&LogCapture::sink, this);
    }
    ~LogCapture() { common::log::set_sink(nullptr, nullptr); }
    bool contains(std::string_view text) {
        std::lock_guard lock(m_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string all() {
        std::lock_guard lock(m_);
        std::string s;
        for (const auto& l : lines_) s += l;
        return s;
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* me = static_cast<LogCapture*>(self);
        std::lock_guard lock(me->m_);
        me->lines_.emplace_back(line);
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

inline kelvo::ClientConfig fast_config(std::uint16_t port) {
    kelvo::ClientConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "admin";
    c.password = "s3cret|pw";
    // Limits the fake server must never reach unless a test makes it, scaled for slow runs.
    c.heartbeat_interval = scaled(100ms);
    c.keepalive_timeout = scaled(400ms);
    c.retry_delay = 100ms;
    c.reconnect_delay = 100ms;
    c.connect_timeout = scaled(500ms);
    c.auth_preamble_timeout = scaled(300ms);
    c.auth_response_timeout = scaled(300ms);
    c.auth_payload_timeout = scaled(200ms);
    return c;
}

// Shuts the client down and checks that it ends in bounded time.
inline bool shutdown_and_end(Runtime& rt, kelvo::KelvoClient& client, EventPump& pump,
                             std::chrono::milliseconds limit = 2s) {
    if (!rt.run_void(client.shutdown(), limit)) return false;
    return pump.wait_end(limit);
}

}  // namespace kelvo_test
