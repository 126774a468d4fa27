// The task runtime: an Asio io_context run by a pool of threads, a thread of its own for the server link, and
// a separate pool for blocking work.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace host {

class Runtime {
public:
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    // The server link's thread: its socket tasks, the session that owns them and the commands that talk to
    // it run here, so a frame passes from one to the next through a queue on one thread instead of waking
    // another (a wake-up costs tens of microseconds, several per request and reply). Nothing may block on it.
    asio::io_context& link() { return link_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Runs fn as a task; exceptions are caught and logged, never cross the task.
    void spawn(std::function<void()> fn);
    // Runs a coroutine on the runtime; an exception that leaves it is caught and logged like a task's.
    void co_spawn(asio::awaitable<void> task);
    // The same on the link's thread.
    void spawn_on_link(std::function<void()> fn);
    void co_spawn_on_link(asio::awaitable<void> task);
    // Runs fn on the blocking pool.
    void spawn_blocking(std::function<void()> fn);
    // Stops the runtime; running tasks are abandoned.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::io_context link_{1};  // one thread: posts from it stay on it, without locks or wake-ups
    asio::executor_work_guard<asio::io_context::executor_type> link_guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    std::thread link_thread_;
    bool stopped_ = false;
};

// Runs fn on the GTK main thread (at once when called there, else posted to the main context).
void run_on_main(std::function<void()> fn);
// Posts fn to the main context even when called on the main thread (runs on a later loop turn).
void post_to_main(std::function<void()> fn);
bool on_main_thread();
// Marks the calling thread as the main thread; called once at start-up.
void mark_main_thread();

}  // namespace host
