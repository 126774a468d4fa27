#include "session/transfers/transfer_support.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace session {

std::string detail::blocking_job_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return std::string("a file job failed: ") + x.what();
    } catch (...) {
        return "a file job failed with an unknown exception";
    }
}

Bytes make_frame(kelvo::Scope scope, std::uint32_t param_id, kelvo::Value value) {
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(param_id);
    return std::move(f).with_value(std::move(value)).into_bytes();
}

asio::awaitable<void> pause_for(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace session
