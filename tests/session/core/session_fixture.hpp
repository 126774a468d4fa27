// The program's runtime, an event recorder and a fake server for driving the session against real loopback
// sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "client_harness.hpp"
#include "fake_server.hpp"
#include "host/runtime.hpp"
#include "kelvo/client.hpp"
#include "session/core/vyr_state.hpp"

namespace session_test {

using namespace std::chrono_literals;
using kelvo_fake::Bytes;

// The program's runtime (host::Runtime): the session, its client and every command run on its one link
// thread, blocking work on its pool, exactly as in the program, so latency tests and ThreadSanitizer see the
// threads users run. Waits fail loudly. It counts the coroutines it was given, so a fixture can wait for those
// still running (one whose wait timed out, one a failed assertion left behind) before it takes down what they
// use.
struct Runtime {
    host::Runtime host{2, 2};
    asio::io_context& io = host.link();   // where session coroutines start, as the dispatcher starts them
    asio::thread_pool& blocking = host.blocking_pool();

    ~Runtime() { stop(); }
    // Stops the threads; what is still queued is destroyed with the runtime, never run.
    void stop() { host.stop(); }
    template <class T>
    std::future<T> start(asio::awaitable<T> a) {
        return asio::co_spawn(io, counted(std::move(a)), asio::use_future);
    }
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::milliseconds timeout = 5s) {
        auto f = start(std::move(a));
        if (f.wait_for(kelvo_test::scaled(timeout)) != std::future_status::ready)
            throw std::runtime_error("coroutine did not finish");
        return f.get();
    }
    void run_void(asio::awaitable<void> a, std::chrono::milliseconds timeout = 5s) {
        auto f = start(std::move(a));
        if (f.wait_for(kelvo_test::scaled(timeout)) != std::future_status::ready)
            throw std::runtime_error("coroutine did not finish");
        f.get();
    }
    // Waits until every coroutine given to start or run has ended (scaled); false when some still run.
    bool wait_idle(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(busy_->m);
        return busy_->cv.wait_for(lock, kelvo_test::scaled(timeout), [&] { return busy_->running == 0; });
    }

private:
    struct Busy {
        std::mutex m;
        std::condition_variable cv;
        int running = 0;
    };
    // Counts one coroutine while its frame lives (a frame destroyed unfinished counts as ended).
    struct Running {
        std::shared_ptr<Busy> busy;
        explicit Running(std::shared_ptr<Busy> b) : busy(std::move(b)) {
            std::lock_guard lock(busy->m);
            ++busy->running;
        }
        Running(const Running&) = delete;
        ~Running() {
            std::lock_guard lock(busy->m);
            if (--busy->running == 0) busy->cv.notify_all();
        }
    };
    template <class T>
    asio::awaitable<T> counted(asio::awaitable<T> a) {
        Running running(busy_);
        co_return co_await std::move(a);
    }
    std::shared_ptr<Busy> busy_ = std::make_shared<Busy>();
};

// Every event the session emitted, in order.
class Events {
public:
    session::Emitter emitter() {
        return [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(m_);
            list_.emplace_back(std::string(name), payload);
            cv_.notify_all();
        };
    }
    // Waits until `n` events named `name` have arrived.
    bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] { return count_locked(name) >= n; });
    }
    // Waits for a connection event with this text (counting from the start).
    bool wait_connection(std::string_view text, std::size_t nth = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] {
            std::size_t n = 0;
            for (const auto& [name, p] : list_)
                if (name == "vyr://connection" && p["connection"] == text) ++n;
            return n >= nth;
        });
    }
    std::vector<std::string> connection_texts() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& [name, p] : list_)
            if (name == "vyr://connection") out.push_back(p["connection"].get<std::string>());
        return out;
    }
    std::vector<nlohmann::json> payloads(std::string_view name) {
        std::lock_guard lock(m_);
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : list_)
            if (n == name) out.push_back(p);
        return out;
    }
    // "vyr://parameter" payloads of one parameter id (heartbeat replies are parameter events too).
    std::vector<nlohmann::json> params(std::uint32_t id) {
        std::lock_guard lock(m_);
        return params_locked(id);
    }
    bool wait_params(std::uint32_t id, std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] { return params_locked(id).size() >= n; });
    }
    std::size_t count(std::string_view name) {
        std::lock_guard lock(m_);
        return count_locked(name);
    }

private:
    std::vector<nlohmann::json> params_locked(std::uint32_t id) const {
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : list_)
            if (n == "vyr://parameter" && p["ParameterID"] == std::to_string(id)) out.push_back(p);
        return out;
    }
    std::size_t count_locked(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [nm, p] : list_)
            if (nm == name) ++n;
        return n;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> list_;
};

// The client's own scaled-down timings, with a keepalive limit that idle tests do not reach.
inline kelvo::ClientConfig fast_config(std::uint16_t port) {
    auto c = kelvo_test::fast_config(port);
    c.password = "pw-9d2c";
    c.keepalive_timeout = kelvo_test::scaled(2000ms);
    return c;
}

inline session::SessionTimings fast_timings() {
    session::SessionTimings t;
    t.replaced_actor_wait = kelvo_test::scaled(2000ms);
    t.default_request = kelvo_test::scaled(1000ms);
    return t;
}

// Frames as the fake server writes them: scope 2 is Response; kind 12 String, 6 Int, 7 UInt.
inline Bytes response_text(std::uint32_t id, std::string_view text) {
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return kelvo_fake::encode(2, 12, id, static_cast<std::uint32_t>(payload.size()), payload);
}
inline Bytes response_int(std::uint32_t id, std::int32_t v, std::uint8_t scope = 2) {
    return kelvo_fake::encode(scope, 6, id, static_cast<std::uint32_t>(v));
}

}  // namespace session_test
