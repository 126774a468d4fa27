// The reader, writer and keepalive tasks of one connection.
#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
#include "kelvo/buffer_pool.hpp"
#include "connection.hpp"
#include "kelvo/frame_reader.hpp"
#include "kelvo/text.hpp"
#include "login.hpp"

namespace kelvo::detail {

namespace log = common::log;
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto T = kClientLogTarget;
constexpr std::size_t kReadChunk = 64 * 1024;

bool budget_spent(const Connection& c) {
    return (c.event_budget && c.event_budget->spent()) || (c.queue_budget && c.queue_budget->spent());
}

// Returns once the budgets have room again or the task is stopped. The client's own queue rings when it has
// room; the shared event budget is looked at again after a pause, often at first (a consumer that keeps pace
// frees room within a millisecond or two), then rarely (a slow consumer).
asio::awaitable<void> wait_for_budget(std::shared_ptr<Connection> c, TaskControl& ctl) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto& waiting = c->queue_room->waiting;
    waiting.push_back(&pause);
    const auto started = std::chrono::steady_clock::now();
    auto wait = std::chrono::microseconds(100);
    while (budget_spent(*c) && !ctl.stopped) {
        const bool shared_spent = c->event_budget && c->event_budget->spent();
        pause.expires_after(shared_spent ? wait : std::chrono::microseconds(50000));
        co_await pause.async_wait(use_tuple);
        c->last_activity = std::chrono::steady_clock::now();
        const auto cap = c->last_activity - started < std::chrono::milliseconds(20) ? std::chrono::microseconds(250)
                                                                                     : std::chrono::microseconds(2000);
        wait = std::min<std::chrono::microseconds>(wait * 2, cap);
    }
    std::erase(waiting, &pause);
}

// Only a whole header is a sign of life, counted once per frame: a payload that trickles in a byte at a
// time, or never comes, leaves the link idle, so a peer stuck in the middle of a frame is found dead like a
// silent one.
struct SignOfLife {
    bool counted = false;
    void header_read(Connection& c) {
        if (!counted) c.last_activity = std::chrono::steady_clock::now();
        counted = true;
    }
    void frame_done() { counted = false; }
};

// Reads frames from one socket until it fails, a header is unusable, the event channel closes or the task is
// stopped. Frames go to `events` when given; otherwise they are only logged and dropped.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> c, TaskIndex self, asio::ip::tcp::socket& socket,
                                const char* tag, Sender<KelvoEvent>* events) {
    FrameReader reader;
    auto& ctl = c->tasks[self];
    SignOfLife life;
    for (;;) {
        auto r = reader.next();
        if (r.status == FrameReader::Status::BadHeader) {
            log::warn(T, "[Kelvo][{}] Invalid checksum - raw header: {}", tag, hex_list(r.raw));
            co_return;
        }
        if (r.status == FrameReader::Status::TooLarge) {
            log::warn(T, "[Kelvo][{}] Frame too large - raw header: {} (limit {} bytes)", tag, hex_list(r.raw),
                      kMaxPayload);
            co_return;
        }
        if (r.status == FrameReader::Status::Frame) {
            life.header_read(*c);
            life.frame_done();
            if (r.skipped > 0) log::debug(T, "[Kelvo][{}] skipped {} padding byte(s) before a frame", tag, r.skipped);
            if (!events) {
                if (log::enabled(log::Level::debug, T)) log::debug(T, "[Kelvo][{}] Drained frame: {}", tag, r.frame->to_text());
                continue;
            }
            if (log::enabled(log::Level::debug, T)) log::debug(T, "[Kelvo][{}] RX {}", tag, r.frame->to_text());
            auto charge = common::ByteBudget::charge(c->event_budget, r.frame->bytes().size());
            auto queued = common::ByteBudget::charge(c->queue_budget, r.frame->bytes().size());
            auto event = KelvoEvent::received(std::move(*r.frame), c->link, std::move(charge), std::move(queued));
            // Without a wait when there is room: a wait costs a trip through the scheduler per frame.
            auto quick = events->try_send(std::move(event));
            if (quick.status == ChanStatus::Ok) continue;
            if (quick.status == ChanStatus::Closed) {
                log::debug(T, "[Kelvo][{}] Event channel closed, stopping reader", tag);
                co_return;
            }
            event = std::move(*quick.item);
            for (;;) {
                auto s = co_await events->send(std::move(event));
                if (s.status == ChanStatus::Ok) break;
                if (s.status == ChanStatus::Closed) {
                    log::debug(T, "[Kelvo][{}] Event channel closed, stopping reader", tag);
                    co_return;
                }
                if (ctl.stopped) co_return;
                event = std::move(*s.item);  // woken for another task's sake: try again
            }
            continue;
        }
        if (reader.in_payload()) life.header_read(*c);
        // Need more bytes. While the frames already taken in are not consumed, the socket is not read: the
        // server then waits on a full socket instead of the program growing. The pause is ours, not an idle
        // link, so it counts as activity.
        if (events && budget_spent(*c)) {
            co_await wait_for_budget(c, ctl);
            if (ctl.stopped) co_return;
        }
        // A pending payload is read straight into the frame.
        bool in_payload = reader.in_payload();
        auto room = in_payload ? reader.payload_hole() : reader.prepare(kReadChunk);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
        if (ctl.stopped) co_return;
        if (ec) {
            if (in_payload)
                log::warn(T, "[Kelvo][{}] Read error (payload {}b): {}", tag, reader.pending_payload_len(),
                          io_error_text(ec));
            else
                log::warn(T, "[Kelvo][{}] Read error (header): {}", tag, io_error_text(ec));
            co_return;
        }
        if (in_payload) reader.payload_filled(n);
        else reader.commit(n);
    }
}

}  // namespace

asio::awaitable<void> read_frames(std::shared_ptr<Connection> c, Sender<KelvoEvent> events) {
    auto mon = c->mon;
    co_await read_loop(c, kMonitorReader, *mon, "MON", &events);
    log::debug(T, "[Kelvo][MON] read_frames exiting");
}

asio::awaitable<void> drain_frames(std::shared_ptr<Connection> c) {
    auto cmd = c->cmd;
    co_await read_loop(c, kCommandReader, *cmd, "CMD", nullptr);
    log::debug(T, "[Kelvo][CMD] drain_frames exiting");
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c, Receiver<Bytes> frames) {
    auto& ctl = c->tasks[kWriter];
    auto cmd = c->cmd;
    for (;;) {
        auto r = co_await frames.receive();
        if (r.status == ChanStatus::Closed) break;
        if (r.status == ChanStatus::Woken) {
            if (ctl.stopped) break;
            continue;
        }
        // Written piece by piece so the keepalive can see whether the write still makes progress.
        const auto& frame = *r.item;
        std::size_t done = 0;
        std::error_code ec;
        c->writing = true;
        c->write_progress = std::chrono::steady_clock::now();
        while (done < frame.size() && !ec) {
            auto [e, n] = co_await cmd->async_write_some(asio::buffer(frame.data() + done, frame.size() - done),
                                                         use_tuple);
            ec = e;
            done += n;
            c->write_progress = std::chrono::steady_clock::now();
            if (ctl.stopped) break;
        }
        c->writing = false;
        recycle_frame_buffer(std::move(*r.item));
        if (ctl.stopped) break;
        if (ec) {
            log::error(T, "[Kelvo] Write error: {}", io_error_text(ec));
            break;
        }
    }
    log::debug(T, "[Kelvo] Write task finished");
    frames.reset();
    std::error_code ignored;
    cmd->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> c, std::chrono::nanoseconds interval,
                                     std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms, Sender<Bytes> write_tx,
                                     Sender<KelvoEvent> events) {
    using clock = std::chrono::steady_clock;
    auto& ctl = c->tasks[kKeepalive];
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = clock::now();
    auto next_tick = start;  // the first tick comes at once
    for (;;) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(use_tuple);
        if (ctl.stopped) co_return;
        auto now = clock::now();
        next_tick += interval;
        if (next_tick < now) next_tick = now + interval;  // after a stall, tick on from now

        auto last = std::max(start, c->last_activity);
        auto elapsed = std::max(now - last, clock::duration::zero());
        auto limit = std::chrono::milliseconds(keepalive_ms->load());
        auto write_stall = c->writing ? std::max(now - c->write_progress, clock::duration::zero())
                                      : clock::duration::zero();
        if (elapsed > limit || write_stall > limit) {
            if (elapsed > limit)
                log::warn(T, "[Kelvo] Keepalive timeout ({} > {}), triggering reconnect", duration_text(elapsed),
                          duration_text(limit));
            else
                log::warn(T, "[Kelvo] Write made no progress for {} (limit {}), triggering reconnect",
                          duration_text(write_stall), duration_text(limit));
            c->write_stalled = write_stall > limit;
            auto event = KelvoEvent::disconnected("keepalive timeout", c->link);
            for (;;) {
                auto s = co_await events.send(std::move(event));
                if (s.status != ChanStatus::Woken || ctl.stopped) break;
                event = std::move(*s.item);
            }
            co_return;
        }
        if (elapsed > interval) {
            log::trace(T, "[Kelvo] Sending heartbeat timestamp query");
            // Never wait for room: a full write queue means frames are going out anyway.
            auto s = write_tx.try_send(heartbeat_frame().into_bytes());
            if (s.status == ChanStatus::Closed) co_return;
            if (s.status == ChanStatus::Full) log::trace(T, "[Kelvo] Write queue full, heartbeat skipped");
        }
    }
}

}  // namespace kelvo::detail
