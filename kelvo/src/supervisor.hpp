// The connection supervisor: connects and logs in both sockets, runs the socket tasks, serves the owner's
// commands and rebuilds the connection when it breaks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "connection.hpp"
#include "kelvo/client.hpp"

namespace kelvo::detail {

using Strand = asio::strand<asio::any_io_executor>;

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    Supervisor(Strand strand, ClientConfig config, Receiver<ClientCommand> commands, Sender<KelvoEvent> events,
               std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms);

    asio::awaitable<void> run();
    // On the strand: makes every wait outside the connected state end at once and the supervisor finish.
    void request_stop();

private:
    struct Linked {
        asio::ip::tcp::socket cmd;
        asio::ip::tcp::socket mon;
    };
    enum class Outcome { End, Teardown };

    asio::awaitable<std::expected<Linked, KelvoError>> attempt();
    asio::awaitable<Outcome> serve(std::shared_ptr<Connection> conn);
    // False when the supervisor must stop instead.
    asio::awaitable<bool> emit(KelvoEvent event);
    asio::awaitable<bool> sleep(std::chrono::milliseconds d);
    asio::awaitable<void> stop_wait();

    std::shared_ptr<Connection> start_tasks(Linked linked, std::uint64_t link);
    void stop_task(Connection& conn, TaskIndex i);
    void stop_all(Connection& conn);
    void task_ended(const std::shared_ptr<Connection>& conn, TaskIndex i);

    Strand strand_;
    ClientConfig config_;
    Receiver<ClientCommand> commands_;
    Sender<KelvoEvent> events_;
    std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms_;
    std::shared_ptr<RoomSignal> queue_room_;
    std::shared_ptr<common::ByteBudget> queue_budget_;  // one for every link: a lingering reader counts too
    asio::steady_timer stop_timer_;
    bool stop_requested_ = false;
    bool forwarding_ = false;  // waiting for room in the write channel
    std::uint64_t links_made_ = 0;
    std::shared_ptr<Connection> current_;
    std::vector<std::weak_ptr<Connection>> lingering_;  // torn down, writer and monitor reader finishing
};

// Held by the handle: lets it reach the supervisor on its strand.
struct Control {
    Strand strand;
    std::weak_ptr<Supervisor> supervisor;
    void post_stop();
};

}  // namespace kelvo::detail
