// Runs a function on the GTK main thread from a task and hands its result back to the task.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "host/runtime.hpp"

namespace host {

// auto get = [&] { return app.view_url("main"); };  auto url = co_await on_main(std::move(get));
// The task resumes on its own executor with the value. The function must not throw. Name the function
// first: a lambda written inside the co_await expression may be destroyed twice by g++ 12.
template <class F>
auto on_main(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "return a value (a std::expected, a bool) from a main-thread call");
    auto initiation = [](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        using H = decltype(handler);
        auto held = std::make_shared<H>(std::move(handler));
        auto body = std::make_shared<F>(std::move(f));
        post_to_main([held, body, ex] {
            auto result = std::make_shared<R>((*body)());
            asio::post(ex, [held, result] { std::move (*held)(std::move(*result)); });
        });
    };
    // The initiation is a lambda, so it is named before the co_await (g++ 12 can destroy a capturing lambda
    // written inside a co_await expression twice).
    R r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiation, asio::use_awaitable,
                                                                                 std::move(fn));
    co_return r;
}

// The same for code that is not a coroutine: `done` runs on the runtime's executor with the value.
template <class F, class Executor, class Done>
void on_main_then(F fn, Executor ex, Done done) {
    auto body = std::make_shared<F>(std::move(fn));
    auto cont = std::make_shared<Done>(std::move(done));
    post_to_main([body, cont, ex] {
        auto result = std::make_shared<std::invoke_result_t<F>>((*body)());
        asio::post(ex, [cont, result] { (*cont)(std::move(*result)); });
    });
}

}  // namespace host
