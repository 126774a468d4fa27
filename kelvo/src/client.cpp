/*
 * Connects the client handle to a supervisor coroutine that runs on its own strand. Commands
 * travel to it through one bounded channel and events come back through another, while the
 * keepalive timeout is shared as an atomic and stop requests go through the control object.
 * Destroying or overwriting a handle asks its supervisor to stop, and shutdown additionally waits
 * for an acknowledgement.
 */
#include "kelvo/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "supervisor.hpp"

namespace kelvo {

KelvoClient KelvoClient::connect(asio::any_io_executor executor, ClientConfig config) {
    auto strand = asio::make_strand(executor);
    auto [cmd_tx, cmd_rx] = detail::make_channel<ClientCommand>(config.command_capacity);
    auto [ev_tx, ev_rx] = detail::make_channel<KelvoEvent>(config.event_capacity);
    // Read here because config is moved into the supervisor in the next statement.
    auto keepalive = std::make_shared<std::atomic<std::uint64_t>>(
        static_cast<std::uint64_t>(config.keepalive_timeout.count()));
    auto sup = std::make_shared<detail::Supervisor>(strand, std::move(config), std::move(cmd_rx), std::move(ev_tx),
                                                    keepalive);
    auto control = std::make_shared<detail::Control>(detail::Control{strand, sup});
    // The captured sup keeps the supervisor alive until run() finishes, even when the handle is
    // destroyed earlier.
    asio::co_spawn(strand, [sup]() -> asio::awaitable<void> { co_await sup->run(); },
                   [](std::exception_ptr) { /* the supervisor reports through its events */ });
    return KelvoClient(std::move(cmd_tx), std::move(ev_rx), std::move(keepalive), std::move(control));
}

KelvoClient::KelvoClient(detail::Sender<ClientCommand> commands, detail::Receiver<KelvoEvent> events,
                         std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms,
                         std::shared_ptr<detail::Control> control)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      keepalive_ms_(std::move(keepalive_ms)),
      control_(std::move(control)) {}

KelvoClient::KelvoClient(KelvoClient&&) noexcept = default;

KelvoClient& KelvoClient::operator=(KelvoClient&& o) noexcept {
    if (this != &o) {
        // The connection held so far is stopped before its members are overwritten; the
        // self-assignment test above keeps a handle from stopping itself.
        release();
        commands_ = std::move(o.commands_);
        events_ = std::move(o.events_);
        keepalive_ms_ = std::move(o.keepalive_ms_);
        control_ = std::move(o.control_);
    }
    return *this;
}

KelvoClient::~KelvoClient() { release(); }

// Needs a handle that still owns its control object: control_ is null after a move.
asio::any_io_executor KelvoClient::executor() const { return control_->strand; }

// Posts the stop before dropping the channel ends. A moved-from handle has no control_, so
// destroying it stops nothing.
void KelvoClient::release() {
    if (control_) control_->post_stop();
    control_.reset();
    commands_.reset();
    events_.reset();
}

asio::awaitable<std::expected<void, KelvoError>> KelvoClient::send(Bytes frame_bytes) {
    if (!commands_) co_return std::unexpected(KelvoError::disconnected("actor shut down"));  // a moved-from handle
    ClientCommand cmd{std::move(frame_bytes), std::nullopt};
    auto r = co_await commands_.send(std::move(cmd));
    if (r.status != detail::ChanStatus::Ok) co_return std::unexpected(KelvoError::disconnected("actor shut down"));
    co_return std::expected<void, KelvoError>{};
}

KelvoClient::TrySend KelvoClient::try_send(Bytes& frame_bytes) {
    if (!commands_) return TrySend::Closed;
    // The bytes are moved into the command first. When the channel refuses it, the command comes
    // back in r.item and its bytes return to the caller, who can retry with the same buffer; after
    // Queued the buffer has been given away.
    auto r = commands_.try_send(ClientCommand{std::move(frame_bytes), std::nullopt});
    if (r.status == detail::ChanStatus::Ok) return TrySend::Queued;
    frame_bytes = std::move(r.item->bytes);
    return r.status == detail::ChanStatus::Full ? TrySend::Full : TrySend::Closed;
}

asio::awaitable<std::optional<KelvoEvent>> KelvoClient::next_event() {
    if (!events_) co_return std::nullopt;
    // An event already queued is taken without a trip through the scheduler.
    if (auto quick = events_.try_receive(); quick.status == detail::ChanStatus::Ok) co_return std::move(quick.item);
    // Only an event or a closed channel ends the wait; any other status leads to another receive.
    for (;;) {
        auto r = co_await events_.receive();
        if (r.status == detail::ChanStatus::Ok) co_return std::move(r.item);
        if (r.status == detail::ChanStatus::Closed) co_return std::nullopt;
    }
}

KelvoClient::Polled KelvoClient::try_next_event(std::optional<KelvoEvent>& out) {
    if (!events_) return Polled::Ended;
    auto r = events_.try_receive();
    if (r.status == detail::ChanStatus::Ok) {
        out = std::move(r.item);
        return Polled::Event;
    }
    return r.status == detail::ChanStatus::Closed ? Polled::Ended : Polled::Empty;
}

void KelvoClient::on_event_ready(std::function<void()> ready) {
    if (events_) events_.set_notify(std::move(ready));
}

asio::awaitable<void> KelvoClient::shutdown() {
    if (!control_ || !commands_) co_return;
    // The stop is posted first, so it does not depend on room in the command channel, where the
    // send below may have to wait.
    control_->post_stop();
    auto [ack_tx, ack_rx] = detail::make_channel<std::monostate>(1);
    // When the command cannot be queued any more it comes back and its acknowledgement sender goes with it.
    ClientCommand cmd{{}, std::move(ack_tx)};
    (void)co_await commands_.send(std::move(cmd));
    (void)co_await ack_rx.receive();
}

}  // namespace kelvo
