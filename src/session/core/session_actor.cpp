/*
 * Runs one server session as a single loop over the session's commands and the client's events,
 * sleeping on the bell when neither gives work. Commands become frames for the client or entries
 * in the router; events update the slot's connected flag, are emitted as connection states, or
 * pass through the router. A frame that finds the client's queue full waits in a helper coroutine,
 * and no further command is taken until that is done, which keeps frames in order while events
 * still flow.
 */
#include "session/core/session_actor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "session/core/events.hpp"
#include "session/core/router.hpp"

namespace session::detail {

namespace log = common::log;
using kelvo::detail::ChanStatus;

namespace {

// The outcome of a hand-over that had to wait for room in the client's queue.
struct HandOver {
    // Stored after error is written, so an actor that reads true may read error without a lock.
    std::atomic<bool> done{false};
    std::optional<kelvo::KelvoError> error;
};

// Waits for room so that the actor need not. It shares ownership of the client and the outcome,
// since it may outlast the actor. The bell comes after done; rung earlier, it could wake the actor
// too soon and leave it asleep afterwards.
asio::awaitable<void> hand_over(std::shared_ptr<kelvo::KelvoClient> client, Bytes frame,
                                std::shared_ptr<HandOver> out, kelvo::detail::Sender<std::monostate> bell) {
    auto r = co_await client->send(std::move(frame));
    if (!r) out->error = r.error();
    out->done.store(true);
    (void)bell.try_send(std::monostate{});
}

class Actor {
public:
    explicit Actor(ActorParts p) : p_(std::move(p)), router_(p_.emit) {}

    asio::awaitable<void> run() {
        auto ex = co_await asio::this_coro::executor;
        // The client's events are taken straight from its queue, which rings the bell: no task in between
        // to hand each frame on.
        p_.client->on_event_ready([bell = p_.bell_tx]() { (void)bell.try_send(std::monostate{}); });
        // Each pass does one piece of work and starts over, and the bell is awaited only when a
        // pass found none. Rings may merge into one, which loses nothing because a woken pass
        // polls again.
        for (;;) {
            if (p_.stop->load()) break;
            if (!in_flight_) {
                auto c = p_.commands.try_receive();
                if (c.status == ChanStatus::Ok) {
                    if (!handle(std::move(*c.item), ex)) break;
                    continue;
                }
                if (c.status == ChanStatus::Closed) break;
            } else if (in_flight_->out->done.load()) {
                finish_hand_over();
                continue;
            }
            // A subscriber over its budget holds the link back: its frames stay unread in the socket.
            if (router_.held_back()) {
                (void)co_await p_.bell_rx.receive();
                // Starting over keeps stop, commands and a finished hand-over served while the
                // link is held back.
                continue;
            }
            std::optional<kelvo::KelvoEvent> e;
            const auto polled = p_.client->try_next_event(e);
            if (polled == kelvo::KelvoClient::Polled::Event) {
                on_event(std::move(*e));
                continue;
            }
            if (polled == kelvo::KelvoClient::Polled::Ended) break;  // the client's event stream has ended
            (void)co_await p_.bell_rx.receive();
        }
        co_await end();
    }

private:
    struct InFlight {
        bool request;
        std::uint32_t param_id;
        std::uint64_t seq;
        std::shared_ptr<HandOver> out;
    };

    // False when the session must end.
    bool handle(SessionCommand cmd, const asio::any_io_executor& ex) {
        switch (cmd.kind) {
        case SessionCommand::Kind::Shutdown:
            return false;
        case SessionCommand::Kind::Subscribe:
            router_.add_subscriber(cmd.ids, std::move(*cmd.sink), std::move(cmd.budget));
            return true;
        case SessionCommand::Kind::Send:
            start_hand_over(std::move(cmd.frame), false, 0, 0, ex);
            return true;
        case SessionCommand::Kind::Request: {
            // Registered before the hand-over: events keep being routed while it waits, and a reply may
            // arrive meanwhile.
            auto seq = ++seq_;
            router_.add_waiter(cmd.param_id, seq, std::move(*cmd.reply));
            start_hand_over(std::move(cmd.frame), true, cmd.param_id, seq, ex);
            return true;
        }
        }
        return true;
    }

    void start_hand_over(Bytes frame, bool request, std::uint32_t param_id, std::uint64_t seq,
                         const asio::any_io_executor& ex) {
        // Tried directly first; only Full needs the helper, which then gets the same frame.
        switch (p_.client->try_send(frame)) {
        case kelvo::KelvoClient::TrySend::Queued:
            return;
        case kelvo::KelvoClient::TrySend::Closed:
            failed(request, param_id, seq, kelvo::KelvoError::disconnected("actor shut down"));
            return;
        case kelvo::KelvoClient::TrySend::Full:
            break;
        }
        auto out = std::make_shared<HandOver>();
        // Set before the helper is spawned; from here the loop leaves the command queue alone
        // until done is true.
        in_flight_ = InFlight{request, param_id, seq, out};
        asio::co_spawn(ex, hand_over(p_.client, std::move(frame), out, p_.bell_tx), [](std::exception_ptr) {});
    }

    void finish_hand_over() {
        auto f = std::move(*in_flight_);
        in_flight_.reset();
        if (f.out->error) failed(f.request, f.param_id, f.seq, *f.out->error);
    }

    // Nobody waits for a plain send, so its failure is only logged. A request's waiter is
    // withdrawn from the router and given the error; if the router no longer has it, there is no
    // one to tell.
    void failed(bool request, std::uint32_t param_id, std::uint64_t seq, const kelvo::KelvoError& err) {
        if (!request) {
            log::warn(kSessionLogTarget, "VYR send failed: {}", err.to_text());
            return;
        }
        if (auto reply = router_.withdraw(param_id, seq))
            (void)reply->try_send(ReplyResult(std::unexpected("send failed: " + err.to_text())));
    }

    void on_event(kelvo::KelvoEvent ev) {
        switch (ev.type) {
        case kelvo::KelvoEvent::Type::Connected:
            router_.link_up(ev.link);
            p_.slot->set_connected_if_current(p_.session_id, true);
            router_.emit(kEventConnection, {{"connection", kConnectionReady}});
            return;
        case kelvo::KelvoEvent::Type::Disconnected: {
            p_.slot->set_connected_if_current(p_.session_id, false);
            auto text = router_.link_down(ev.reason);
            // Remembered so that end() does not follow the authentication failure with a plain
            // disconnected event.
            if (text == kConnectionAuthFailed) auth_failed_ = true;
            router_.emit(kEventConnection, {{"connection", text}});
            return;
        }
        case kelvo::KelvoEvent::Type::Frame:
            router_.route(std::move(*ev.frame), ev.link);
            return;
        }
    }

    asio::awaitable<void> end() {
        // Checked against the session id, so an actor that ends late cannot clear the flag of its
        // successor.
        p_.slot->set_connected_if_current(p_.session_id, false);
        if (!auth_failed_) router_.emit(kEventConnection, {{"connection", kConnectionDisconnected}});
        // Nothing more is taken: senders waiting for room see the queue closed.
        p_.commands.reset();
        // run() returns after this; destroying the Actor then drops the ended sender, which is
        // what end_session waits for.
        co_await p_.client->shutdown();
    }

    // Must stay ahead of router_, whose construction reads p_.emit.
    ActorParts p_;
    Router router_;
    std::optional<InFlight> in_flight_;
    // Tells apart requests with the same param_id, so that a failed one withdraws its own waiter.
    // The first request gets 1; plain sends pass 0.
    std::uint64_t seq_ = 0;
    bool auth_failed_ = false;
};

}  // namespace

asio::awaitable<void> session_actor(ActorParts parts) {
    Actor actor(std::move(parts));
    co_await actor.run();
}

}  // namespace session::detail
