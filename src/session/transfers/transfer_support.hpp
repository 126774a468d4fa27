// What every transfer needs besides the session: the blocking pool for file work and digests, frames,
// pauses, and the local path in its two forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "kelvo/frame.hpp"
#include "session/core/vyr_state.hpp"

namespace session {

struct TransferEnv {
    VyrState& state;
    asio::any_io_executor blocking;  // file I/O and digests never run on the runtime's threads
    // Runs on the blocking pool as a download stores each batch of bytes, just before they go to the file
    // (tests make a slow disk of it).
    std::function<void(std::size_t bytes)> before_store = {};
    const SessionTimings& timings() const { return state.timings(); }
};

// A local file: its bytes for I/O, its text (invalid UTF-8 shown as U+FFFD) for messages and logs.
struct LocalPath {
    std::string bytes;
    std::string text;
};

namespace detail {
// What awaiting a job gives: the job's own Result, or its value as a Result.
template <class R>
struct Blocking {
    using type = Result<R>;
};
template <class T>
struct Blocking<Result<T>> {
    using type = Result<T>;
};

// The error that takes the place of a job's result when the job throws.
std::string blocking_job_failure(std::exception_ptr e);

template <class F, class A>
struct BlockingInit {
    asio::any_io_executor* pool;
    F* fn;
    template <class Handler>
    void operator()(Handler handler) const {
        auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(*pool, [f = std::move(*fn), h = std::move(handler), back]() mutable {
            // An exception must not leave the pool's thread: the caller would wait for ever.
            A r = [&]() -> A {
                try {
                    return f();
                } catch (...) {
                    return std::unexpected(blocking_job_failure(std::current_exception()));
                }
            }();
            asio::post(back, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
    }
};
}  // namespace detail

// Runs fn on the blocking pool and resumes the calling coroutine on its own executor with fn's result: a
// Result as fn gives it, any other value as a Result. An exception from fn becomes the Result's error.
template <class F>
asio::awaitable<typename detail::Blocking<std::invoke_result_t<F&>>::type> run_blocking(asio::any_io_executor pool,
                                                                                         F fn) {
    using A = typename detail::Blocking<std::invoke_result_t<F&>>::type;
    detail::BlockingInit<F, A> init{&pool, &fn};
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(A)>(init, asio::use_awaitable);
}

asio::awaitable<void> pause_for(std::chrono::nanoseconds d);

}  // namespace session
