// What the four socket tasks of one connection share with the supervisor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "kelvo/channel.hpp"
#include "kelvo/client.hpp"

namespace kelvo::detail {

using kelvo::Bytes;

enum TaskIndex { kWriter = 0, kMonitorReader = 1, kCommandReader = 2, kKeepalive = 3 };

struct TaskControl {
    asio::cancellation_signal signal;  // cancels the socket or timer operation the task waits on
    bool stopped = false;              // asked to stop; checked after every wait
    bool ended = false;
};

// The monitor readers paused on the client's queue bound, woken as soon as it has room again. Touched only
// on the client's strand.
struct RoomSignal {
    std::vector<asio::steady_timer*> waiting;
    void wake() {
        for (auto* t : waiting) t->cancel();
    }
};

// Everything here is touched only on the client's strand.
struct Connection {
    std::shared_ptr<asio::ip::tcp::socket> cmd;
    std::shared_ptr<asio::ip::tcp::socket> mon;
    Sender<Bytes> write_tx;  // the supervisor's sender of the write channel
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // While a frame is being written: when the write last made progress. A peer that stops reading but keeps
    // sending must not hold a dead link up, so the keepalive watches this too.
    bool writing = false;
    std::chrono::steady_clock::time_point write_progress{};
    bool write_stalled = false;
    std::uint64_t link = 0;  // tags every event of this connection
    std::shared_ptr<common::ByteBudget> event_budget;  // the monitor reader pauses while it is spent
    std::shared_ptr<common::ByteBudget> queue_budget;  // the client's own bound; likewise
    std::shared_ptr<RoomSignal> queue_room;            // rings when queue_budget has room again
    std::array<TaskControl, 4> tasks;
    bool current = true;
};

asio::awaitable<void> read_frames(std::shared_ptr<Connection> c, Sender<KelvoEvent> events);
asio::awaitable<void> drain_frames(std::shared_ptr<Connection> c);
asio::awaitable<void> write_loop(std::shared_ptr<Connection> c, Receiver<Bytes> frames);
asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> c, std::chrono::nanoseconds interval,
                                     std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms, Sender<Bytes> write_tx,
                                     Sender<KelvoEvent> events);

}  // namespace kelvo::detail
