// Waiting on a channel with a time limit. The channel's receive cannot be cancelled without risking an item,
// so a timer wakes it instead and the channel is checked once more before giving up.
#pragma once

#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "kelvo/channel.hpp"

namespace session::detail {

using Clock = std::chrono::steady_clock;

// now + limit, without overflowing for huge limits.
inline Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    auto now = Clock::now();
    if (limit <= std::chrono::nanoseconds::zero()) return now;
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Ok with an item, Closed when every sender is gone, Empty when the deadline passed first. An item present
// at the deadline wins.
template <class T>
asio::awaitable<kelvo::detail::ChanResult<T>> receive_until(const kelvo::detail::Receiver<T>& rx,
                                                            Clock::time_point deadline) {
    using kelvo::detail::ChanStatus;
    auto r = rx.try_receive();
    if (r.status != ChanStatus::Empty || Clock::now() >= deadline) co_return r;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([core = rx.core_handle()](std::error_code ec) {
        if (ec) return;
        if (auto c = core.lock()) c->wake_receiver();
    });
    for (;;) {
        r = co_await rx.receive();
        if (r.status != ChanStatus::Woken) break;
        // Woken by this timer or a stale wake of an earlier one: only the clock decides.
        if (Clock::now() >= deadline) {
            r = rx.try_receive();
            break;
        }
    }
    timer.cancel();
    co_return r;
}

}  // namespace session::detail
