/*
 * Runs work on a task pool, a single link thread and a pool for blocking calls, and hands closures
 * to the GLib main loop. Exceptions from closures and coroutines are logged, so a failing task
 * does not end its thread. Work guards keep idle loops running until stop, which the destructor
 * also calls.
 */
#include "host/runtime.hpp"

#include <glib.h>

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace host {
namespace {

constexpr std::string_view kTarget = common::log_target::kHost;

// Until it is marked, this matches no running thread, so run_on_main posts everything.
std::thread::id g_main_id;

void guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        common::log::error(kTarget, "task failed: {}", e.what());
    } catch (...) {
        common::log::error(kTarget, "task failed");
    }
}

// Runs `io` until it is stopped; an exception that escapes a handler is logged and the loop goes on.
void run_loop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            common::log::error(kTarget, "runtime thread caught an exception");
        }
    }
}

void log_escaped(std::exception_ptr e) {
    // Also called when a coroutine ends normally, then with a null pointer.
    if (!e) return;
    guarded([&] { std::rethrow_exception(e); });
}

gboolean invoke_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    guarded(*fn);
    // Removing the source makes GLib call destroy_fn, which frees the closure.
    return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), link_guard_(asio::make_work_guard(link_)), blocking_(blocking_threads) {
    // An unknown core count is reported as 0 and gives 2 threads; 4 cores give 4, and 32 give 8.
    if (threads == 0) threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_loop(io_); });
    link_thread_ = std::thread([this] { run_loop(link_); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> fn) {
    asio::post(io_, [fn = std::move(fn)] { guarded(fn); });
}

void Runtime::co_spawn(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), log_escaped); }

void Runtime::spawn_on_link(std::function<void()> fn) {
    asio::post(link_, [fn = std::move(fn)] { guarded(fn); });
}

void Runtime::co_spawn_on_link(asio::awaitable<void> task) { asio::co_spawn(link_, std::move(task), log_escaped); }

void Runtime::spawn_blocking(std::function<void()> fn) {
    asio::post(blocking_, [fn = std::move(fn)] { guarded(fn); });
}

void Runtime::stop() {
    // Lets the destructor follow an explicit stop. The first call must not come from a runtime
    // thread, which would then join itself.
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    link_guard_.reset();
    io_.stop();
    link_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (link_thread_.joinable()) link_thread_.join();
    // Drops queued blocking work; the join still waits for functions already running.
    blocking_.stop();
    blocking_.join();
}

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> fn) {
    // An idle source at default priority: thread-safe, always deferred, and run in the order posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, invoke_once, new std::function<void()>(std::move(fn)), destroy_fn);
}

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        guarded(fn);
        return;
    }
    post_to_main(std::move(fn));
}

}  // namespace host
