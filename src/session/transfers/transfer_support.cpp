/*
 * Turns an exception from a file job into error text, and suspends a coroutine on a timer without
 * blocking its thread.
 */
#include "session/transfers/transfer_support.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace session {

std::string detail::blocking_job_failure(std::exception_ptr e) {
    try {
        // The type behind an exception_ptr can be told apart only by throwing it again.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return std::string("a file job failed: ") + x.what();
    } catch (...) {
        return "a file job failed with an unknown exception";
    }
}

asio::awaitable<void> pause_for(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace session
