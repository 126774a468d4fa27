#include "supervisor.hpp"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
#include "login.hpp"
#include "net.hpp"

namespace kelvo::detail {

namespace log = common::log;
using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto T = kClientLogTarget;
}  // namespace

void Control::post_stop() {
    asio::post(strand, [w = supervisor] {
        if (auto s = w.lock()) s->request_stop();
    });
}

Supervisor::Supervisor(Strand strand, ClientConfig config, Receiver<ClientCommand> commands, Sender<KelvoEvent> events,
                       std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms)
    : strand_(std::move(strand)),
      config_(std::move(config)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      keepalive_ms_(std::move(keepalive_ms)),
      queue_room_(std::make_shared<RoomSignal>()),
      queue_budget_(std::make_shared<common::ByteBudget>(
          config_.queue_bytes,
          // A charge may be dropped after the client has gone: then nobody is left to wake.
          [strand = strand_, weak = std::weak_ptr<RoomSignal>(queue_room_)]() {
              if (auto room = weak.lock()) asio::post(strand, [room]() { room->wake(); });
          })),
      stop_timer_(strand_, asio::steady_timer::time_point::max()) {}

void Supervisor::request_stop() {
    stop_requested_ = true;
    stop_timer_.cancel();
    if (events_) events_.wake_senders();
    if (forwarding_ && current_ && current_->write_tx) current_->write_tx.wake_senders();
}

asio::awaitable<void> Supervisor::stop_wait() {
    // Checked here, in the same strand turn as the wait starts, so a stop cannot slip in between.
    if (stop_requested_) co_return;
    co_await stop_timer_.async_wait(use_tuple);
}

asio::awaitable<bool> Supervisor::sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(strand_);
    timer.expires_after(d);
    auto sleep_op = timer.async_wait(use_tuple);
    auto stop_op = stop_wait();
    auto r = co_await (std::move(sleep_op) || std::move(stop_op));
    co_return r.index() == 0 && !stop_requested_;
}

asio::awaitable<bool> Supervisor::emit(KelvoEvent event) {
    for (;;) {
        if (stop_requested_) co_return false;
        auto r = co_await events_.send(std::move(event));
        if (r.status != ChanStatus::Woken) co_return true;  // sent, or nobody listens any more
        event = std::move(*r.item);
    }
}

asio::awaitable<std::expected<Supervisor::Linked, KelvoError>> Supervisor::attempt() {
    auto cmd = co_await connect_to(config_.host, config_.port, config_.connect_timeout);
    if (!cmd) co_return std::unexpected(cmd.error());
    auto cmd_uid = co_await login(*cmd, kParamLoginCommand, config_);
    if (!cmd_uid) {
        if (stop_requested_) co_return std::unexpected(cmd_uid.error());  // cut short by a shutdown
        log::error(T, "[Kelvo] Command login failed: {}", cmd_uid.error().to_text());
        co_return std::unexpected(cmd_uid.error());
    }
    log::info(T, "[Kelvo] Command socket authenticated, UID = {}", *cmd_uid);

    auto mon = co_await connect_to(config_.host, config_.port, config_.connect_timeout);
    if (!mon) co_return std::unexpected(mon.error());
    auto mon_uid = co_await login(*mon, kParamLoginMonitor, config_);
    if (!mon_uid) {
        if (stop_requested_) co_return std::unexpected(mon_uid.error());
        log::error(T, "[Kelvo] Monitor login failed: {}", mon_uid.error().to_text());
        co_return std::unexpected(mon_uid.error());
    }
    log::info(T, "[Kelvo] Monitor socket authenticated, UID = {}", *mon_uid);

    auto rel = relation_frame(*mon_uid);
    auto [ec, n] = co_await asio::async_write(*cmd, asio::buffer(rel.bytes().data(), rel.bytes().size()), use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(KelvoError::io(ec));
    log::info(T, "[Kelvo] Relation frame sent on CMD (monitor UID = {})", *mon_uid);
    co_return Linked{std::move(*cmd), std::move(*mon)};
}

std::shared_ptr<Connection> Supervisor::start_tasks(Linked linked, std::uint64_t link) {
    auto conn = std::make_shared<Connection>();
    conn->link = link;
    conn->event_budget = config_.event_budget;
    conn->queue_budget = queue_budget_;
    conn->queue_room = queue_room_;
    conn->cmd = std::make_shared<asio::ip::tcp::socket>(std::move(linked.cmd));
    conn->mon = std::make_shared<asio::ip::tcp::socket>(std::move(linked.mon));
    auto [write_tx, write_rx] = make_channel<Bytes>(64);
    conn->write_tx = write_tx;

    auto spawn = [&](TaskIndex i, asio::awaitable<void> task) {
        asio::co_spawn(strand_, std::move(task),
                       asio::bind_cancellation_slot(conn->tasks[i].signal.slot(),
                                                    [w = weak_from_this(), conn, i](std::exception_ptr) {
                                                        if (auto s = w.lock()) s->task_ended(conn, i);
                                                        else conn->tasks[i].ended = true;
                                                    }));
    };
    spawn(kWriter, write_loop(conn, std::move(write_rx)));
    spawn(kCommandReader, drain_frames(conn));
    spawn(kMonitorReader, read_frames(conn, events_));
    spawn(kKeepalive, keepalive_loop(conn, config_.heartbeat_interval, keepalive_ms_, write_tx, events_));
    return conn;
}

void Supervisor::task_ended(const std::shared_ptr<Connection>& conn, TaskIndex i) {
    conn->tasks[i].ended = true;
    if (!conn->current) return;
    if (commands_) commands_.wake_receiver();
    // A frame waiting for room in the write queue must not keep a dead link up: the writer may be stuck on a
    // peer that has stopped reading.
    if (forwarding_ && conn->write_tx) conn->write_tx.wake_senders();
}

void Supervisor::stop_task(Connection& conn, TaskIndex i) {
    auto& t = conn.tasks[i];
    if (t.stopped || t.ended) return;
    t.stopped = true;
    t.signal.emit(asio::cancellation_type::terminal);
    // A task parked on a channel is woken; it sees its stop flag and ends.
    if (events_) events_.wake_senders();
    if (i == kWriter && conn.write_tx) conn.write_tx.wake_receiver();
}

void Supervisor::stop_all(Connection& conn) {
    for (auto i : {kWriter, kMonitorReader, kCommandReader, kKeepalive}) stop_task(conn, i);
}

asio::awaitable<Supervisor::Outcome> Supervisor::serve(std::shared_ptr<Connection> conn) {
    for (;;) {
        auto& t = conn->tasks;
        if (t[kWriter].ended) {
            log::warn(T, "[Kelvo] Write task exited, reconnecting...");
            co_return Outcome::Teardown;
        }
        if (t[kMonitorReader].ended) {
            log::warn(T, "[Kelvo] Monitor read task exited, reconnecting...");
            co_return Outcome::Teardown;
        }
        if (t[kCommandReader].ended) {
            log::warn(T, "[Kelvo] Command read task exited, reconnecting...");
            co_return Outcome::Teardown;
        }
        if (t[kKeepalive].ended) co_return Outcome::Teardown;  // it has logged its time-out

        auto r = co_await commands_.receive();
        if (r.status == ChanStatus::Woken) continue;
        if (r.status == ChanStatus::Closed) {  // every handle is gone
            stop_all(*conn);
            co_return Outcome::End;
        }
        auto& cmd = *r.item;
        if (cmd.shutdown) {
            stop_all(*conn);
            cmd.shutdown->try_send(std::monostate{});
            co_return Outcome::End;
        }
        auto bytes = std::move(cmd.bytes);
        for (;;) {
            // A stop asked for while this loop waited for a command woke nobody (nothing was being
            // forwarded): it must be seen before parking on a writer that may never take the frame, or the
            // client's shutdown would wait for the keepalive to tear the link down.
            if (stop_requested_) {
                stop_all(*conn);
                co_return Outcome::End;
            }
            forwarding_ = true;
            auto s = co_await conn->write_tx.send(std::move(bytes));
            forwarding_ = false;
            if (s.status == ChanStatus::Ok) break;
            if (s.status == ChanStatus::Closed) co_return Outcome::Teardown;  // the writer has ended
            if (stop_requested_) {
                stop_all(*conn);
                co_return Outcome::End;
            }
            // A task has ended: the frame is dropped and the link torn down above.
            if (std::ranges::any_of(t, [](const TaskControl& x) { return x.ended; })) break;
            bytes = std::move(*s.item);
        }
    }
}

asio::awaitable<void> Supervisor::run() {
    for (;;) {
        if (stop_requested_) break;
        log::info(T, "[Kelvo] Connecting to {}:{}", config_.host, config_.port);
        auto attempt_op = attempt();
        auto stop_op = stop_wait();
        auto r = co_await (std::move(attempt_op) || std::move(stop_op));
        if (r.index() == 1 || stop_requested_) break;
        auto linked = std::get<0>(std::move(r));
        if (!linked) {
            const auto& e = linked.error();
            log::error(T, "[Kelvo] Connection failed: {}", e.to_text());
            auto event = KelvoEvent::disconnected(e.to_text());
            if (!co_await emit(std::move(event))) break;
            if (e.kind() == KelvoError::Kind::AuthFailed) {
                log::error(T, "[Kelvo] Authentication failed - not retrying");
                break;
            }
            if (!co_await sleep(config_.retry_delay)) break;
            continue;
        }

        log::info(T, "[Kelvo] Connected!");
        const auto link = ++links_made_;
        auto connected = KelvoEvent::connected(link);
        if (!co_await emit(std::move(connected))) break;
        auto conn = start_tasks(std::move(*linked), link);
        current_ = conn;
        if (co_await serve(conn) == Outcome::End) break;

        // Tear down: the keepalive and the command reader stop now; the writer flushes what is queued and the
        // monitor reader delivers what still arrives until the server closes its side.
        stop_task(*conn, kKeepalive);
        stop_task(*conn, kCommandReader);
        // A writer stuck on a peer that stopped reading would never flush: stop it now.
        if (conn->write_stalled) stop_task(*conn, kWriter);
        conn->current = false;
        log::warn(T, "[Kelvo] Disconnected, reconnecting in 2.5 s\u2026");
        auto lost = KelvoEvent::disconnected("stream error", link);
        bool go_on = co_await emit(std::move(lost));
        if (go_on) go_on = co_await sleep(config_.reconnect_delay);
        conn->write_tx.reset();
        std::error_code ignored;
        conn->mon->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        std::erase_if(lingering_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        lingering_.push_back(conn);
        current_.reset();
        if (!go_on) break;
    }

    // End: stop every task still running, this connection's and those of earlier ones, so the event stream
    // ends in bounded time; commands still queued are dropped with the command receiver.
    if (current_) stop_all(*current_);
    for (auto& w : lingering_)
        if (auto c = w.lock()) stop_all(*c);
    current_.reset();
    lingering_.clear();
    commands_.reset();
    events_.reset();
    keepalive_ms_.reset();
}

}  // namespace kelvo::detail
