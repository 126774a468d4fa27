/*
 * Puts a time limit on resolving, connecting and reading by running each against a timer.
 * connect_to spends a single deadline on both the lookup and the connection, while read_exact
 * starts a fresh limit at every call. Failures come back as values, with a timeout kept apart from
 * other errors.
 */
#include "net.hpp"

#include <memory>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvo::detail {

using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The system resolver cannot be cancelled, so its result is handed over through shared state and only the
// wait for it is bounded.
struct Resolve {
    explicit Resolve(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    // Tells the two ways the timer wait can end apart: set by the resolve handler, still false
    // when the deadline came first.
    bool done = false;
    std::error_code ec;
    tcp::resolver::results_type results;
};
}  // namespace

asio::awaitable<std::expected<tcp::socket, KelvoError>> connect_to(const std::string& host, std::uint16_t port,
                                                                 std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + timeout;

    auto st = std::make_shared<Resolve>(ex);
    st->timer.expires_at(deadline);
    // The handler holds its own reference to the state, because it may run after this coroutine
    // has timed out and returned.
    st->resolver.async_resolve(host, std::to_string(port),
                               [st](std::error_code ec, tcp::resolver::results_type results) {
                                   st->done = true;
                                   st->ec = ec;
                                   st->results = std::move(results);
                                   st->timer.cancel();
                               });
    co_await st->timer.async_wait(use_tuple);
    if (!st->done) {
        st->resolver.cancel();
        co_return std::unexpected(KelvoError::io(std::make_error_code(std::errc::timed_out)));
    }
    if (st->ec) co_return std::unexpected(KelvoError::io(st->ec));
    if (st->results.empty()) co_return std::unexpected(KelvoError::io_text("could not resolve to any address"));

    tcp::socket socket(ex);
    asio::steady_timer timer(ex);
    // The deadline is the one set before resolving: with a timeout of 5 s and a lookup that took 2
    // s, 3 s remain to connect.
    timer.expires_at(deadline);
    auto connect_op = asio::async_connect(socket, st->results, use_tuple);
    auto timeout_op = timer.async_wait(use_tuple);
    // The first operation to complete wins and the other is cancelled; index 1 means the timer.
    auto r = co_await (std::move(connect_op) || std::move(timeout_op));
    if (r.index() == 1) co_return std::unexpected(KelvoError::io(std::make_error_code(std::errc::timed_out)));
    auto [ec, endpoint] = std::get<0>(r);
    (void)endpoint;
    if (ec) co_return std::unexpected(KelvoError::io(ec));
    // The result is not looked at: the connection is handed back even if the option could not be
    // set.
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

asio::awaitable<ReadResult> read_exact(tcp::socket& socket, std::span<std::uint8_t> buf,
                                       std::chrono::milliseconds timeout) {
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(timeout);
    auto read_op = asio::async_read(socket, asio::buffer(buf.data(), buf.size()), use_tuple);
    auto timeout_op = timer.async_wait(use_tuple);
    auto r = co_await (std::move(read_op) || std::move(timeout_op));
    // Part of the data may already have been taken off the socket, so the stream cannot be picked
    // up again at a known place.
    if (r.index() == 1) co_return ReadResult{ReadOutcome::Timeout, {}};
    auto [ec, n] = std::get<0>(r);
    (void)n;
    // A peer that closes before the buffer is full also ends here, as end of file, so n needs no
    // check.
    if (ec) co_return ReadResult{ReadOutcome::Error, ec};
    co_return ReadResult{ReadOutcome::Ok, {}};
}

}  // namespace kelvo::detail
