#include "session/transfers/transfer_support.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace session {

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
