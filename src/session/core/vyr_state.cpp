/*
 * Implements the callers' side of the server session: it opens, replaces and closes connections
 * and offers sends, requests, subscriptions and keepalive holds on the current one. A Slot shared
 * with the actor holds the live Connection; callers copy its command sender under the lock and
 * work on without it, so a call begun on one session stays with it across a reconnect. Requests go
 * to the actor as commands, and the reply returns over a channel of their own or the wait times
 * out. Connecting and disconnecting take turns, and each waits a limited time for the old session
 * to end.
 */
#include "session/core/vyr_state.hpp"

#include <utility>

#include <asio/co_spawn.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "kelvo/text.hpp"
#include "session/core/channel_wait.hpp"
#include "session/core/param_ids.hpp"
#include "session/core/server_reply.hpp"
#include "session/core/session_actor.hpp"
#include "session/core/session_detail.hpp"

namespace session {

using kelvo::detail::ChanStatus;
using namespace detail;

namespace {

// Rounds down and clamps, so the cast to unsigned cannot wrap: 1,999,999 ns gives 1, and zero or a
// negative duration gives 0.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// The turn of vyr_connect or vyr_disconnect; released when the last holder goes. Move-only: the coroutine
// hands it over through moved-from copies, which must not release it.
class Turn {
public:
    explicit Turn(const kelvo::detail::Receiver<std::monostate>* rx) : rx_(rx) {}
    Turn(Turn&& o) noexcept : rx_(std::exchange(o.rx_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        // Takes the one item out of the queue, which makes room for the next caller waiting in
        // take_turn.
        if (rx_) (void)rx_->try_receive();
    }

private:
    const kelvo::detail::Receiver<std::monostate>* rx_;
};

// The queue has one place, so a second send waits until the current Turn is destroyed. The Turn
// keeps a bare pointer into the slot, which therefore has to outlive it.
asio::awaitable<Turn> take_turn(const Slot& slot) {
    (void)co_await slot.turn_tx.send(std::monostate{});
    Turn turn(&slot.turn_rx);
    co_return turn;
}

// Takes the session out of the slot and asks its actor to end; returns it so the caller may wait for it.
std::shared_ptr<Connection> take_down(Slot& slot) {
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lock(slot.m);
        old = std::move(slot.conn);
        slot.conn.reset();
    }
    if (old) {
        // Set before the ring: an actor woken first could find nothing to do and go back to sleep.
        old->stop->store(true);
        old->sender.ring();
    }
    // Cleared here because the actor's own write is ignored once the slot no longer holds its
    // session.
    slot.connected.store(false);
    return old;
}

// Waits until a session taken down has ended, for at most `limit`.
asio::awaitable<void> end_session(std::shared_ptr<Connection> old, std::chrono::nanoseconds limit) {
    if (!old) co_return;
    // No item is ever sent on ended; it closes when the actor drops its sender. After the limit
    // the caller goes on, and the old session finishes by itself.
    auto r = co_await receive_until(old->ended, deadline_after(limit));
    (void)r;
}

}  // namespace

// --- KeepaliveHold ---

KeepaliveHold::KeepaliveHold(std::shared_ptr<HoldCounter> counter) : counter_(std::move(counter)) {}
// The moved-from hold is left with a null counter, so its destructor releases nothing.
KeepaliveHold::KeepaliveHold(KeepaliveHold&&) noexcept = default;
KeepaliveHold& KeepaliveHold::operator=(KeepaliveHold&& o) noexcept {
    if (this != &o) {
        // Carries the present hold to the end of this block and releases it there. Overwriting
        // counter_ alone would drop the pointer without lowering the count, and the limit would
        // never return to its base.
        KeepaliveHold gone(std::move(*this));
        counter_ = std::move(o.counter_);
    }
    return *this;
}
KeepaliveHold::~KeepaliveHold() {
    if (!counter_) return;
    std::lock_guard lock(counter_->m);
    // Only the last release restores the base. With holds of 60 s and then 180 s the limit stays
    // at 180000 ms when either one ends, and goes back to base_ms when the other does.
    if (--counter_->count == 0) counter_->keepalive_ms->store(counter_->base_ms);
}

// --- FrameSubscription ---

FrameSubscription::~FrameSubscription() {
    // Without a budget this subscription cannot be what holds the link back, so no wake is needed.
    if (!budget_) return;
    // The actor may be holding the link back for this subscription: it must see that it has gone.
    rx_.reset();
    (void)budget_->bell.try_send(std::monostate{});
}

Bytes FrameSubscription::took(Bytes frame) {
    // Gives the bytes back to the budget, which may wake the actor. With a limit of 100 and 120
    // queued, taking a frame of 30 leaves 90 and rings the bell; taking one of 10 leaves 110 and
    // does not.
    if (budget_) budget_->taken(frame.size());
    return frame;
}

asio::awaitable<std::optional<Bytes>> FrameSubscription::next() {
    if (!rx_) co_return std::nullopt;
    // A frame already queued is taken without a trip through the scheduler.
    if (auto quick = rx_.try_receive(); quick.status == ChanStatus::Ok) co_return took(std::move(*quick.item));
    // Only a frame or a closed queue ends the wait; another status means waiting again.
    for (;;) {
        auto r = co_await rx_.receive();
        if (r.status == ChanStatus::Ok) co_return took(std::move(*r.item));
        if (r.status == ChanStatus::Closed) co_return std::nullopt;
    }
}

// Ended means that no frame can come any more, while TimedOut leaves the subscription usable for a
// further call.
asio::awaitable<FrameSubscription::Next> FrameSubscription::next_for(std::chrono::nanoseconds limit) {
    if (!rx_) co_return Next{Status::Ended, {}};
    auto r = co_await receive_until(rx_, deadline_after(limit));
    if (r.status == ChanStatus::Ok) co_return Next{Status::Frame, took(std::move(*r.item))};
    if (r.status == ChanStatus::Closed) co_return Next{Status::Ended, {}};
    co_return Next{Status::TimedOut, {}};
}

// --- CommandSender ---

CommandSender::CommandSender(kelvo::detail::Sender<SessionCommand> tx, kelvo::detail::Sender<std::monostate> bell)
    : tx_(std::move(tx)), bell_(std::move(bell)) {}

// Runs for each copy of the sender. The queue handle is dropped before the ring, so that if this
// was the last copy the woken actor already finds the queue closed.
CommandSender::~CommandSender() {
    // The actor notices a closed queue only when woken.
    tx_.reset();
    ring();
}

void CommandSender::ring() const {
    // The result is ignored because a full bell already has a ring pending, which wakes the actor
    // just as well.
    if (bell_) (void)bell_.try_send(std::monostate{});
}

// True means that the command is queued, not that its frame was sent. False means that the queue
// was closed, at once or during the wait for room. Each success rings the bell, since the actor
// sleeps on that and not on the command queue.
asio::awaitable<bool> CommandSender::push(SessionCommand cmd) const {
    // Without a wait when there is room: a wait costs a trip through the scheduler.
    auto quick = tx_.try_send(std::move(cmd));
    if (quick.status == ChanStatus::Ok) {
        ring();
        co_return true;
    }
    if (quick.status == ChanStatus::Closed) co_return false;
    // A full queue hands the command back in item, so it can be offered again.
    SessionCommand again = std::move(*quick.item);
    auto r = co_await tx_.send(std::move(again));
    if (r.status != ChanStatus::Ok) co_return false;
    ring();
    co_return true;
}

asio::awaitable<Result<void>> CommandSender::send(Bytes frame) const {
    SessionCommand cmd{SessionCommand::Kind::Send, std::move(frame), 0, std::nullopt, {}, std::nullopt, nullptr};
    if (!co_await push(std::move(cmd))) co_return std::unexpected(std::string(kActorStopped));
    co_return Result<void>{};
}

// --- VyrState ---

VyrState::VyrState(SessionTimings timings) : timings_(timings), slot_(std::make_shared<Slot>()) {
    auto [tx, rx] = kelvo::detail::make_channel<std::monostate>(1);
    slot_->turn_tx = std::move(tx);
    slot_->turn_rx = std::move(rx);
}

// Does not wait: the actor shares ownership of the slot and the client, so it can finish after
// this object has gone.
VyrState::~VyrState() { take_down(*slot_); }

bool VyrState::is_connected() const { return slot_->connected.load(); }

std::optional<std::uint64_t> VyrState::keepalive_limit_ms() const {
    std::lock_guard lock(slot_->m);
    if (!slot_->conn) return std::nullopt;
    // Read from the value shared with the client, so holds in force are included.
    return slot_->conn->holds->keepalive_ms->load();
}

std::string VyrState::board_host() const {
    std::lock_guard lock(slot_->host_m);
    return slot_->board_host;
}

asio::awaitable<void> VyrState::connect(asio::any_io_executor executor, Emitter emit, kelvo::ClientConfig config) {
    auto turn = co_await take_turn(*slot_);
    // The old session's "Connection State Disconnected" goes first, unless it takes too long to end.
    auto old = take_down(*slot_);
    // Watchers run while the slot is empty, so session_id() gives them 0 here. They are not called
    // again once the new session is in place.
    session_changed();
    co_await end_session(std::move(old), timings_.replaced_actor_wait);
    {
        std::lock_guard lock(slot_->host_m);
        // Has to come before config is moved into the client.
        slot_->board_host = config.host;
    }
    auto client = std::make_shared<kelvo::KelvoClient>(kelvo::KelvoClient::connect(executor, std::move(config)));
    // Room for 64 commands; beyond that push waits until the actor has taken some.
    auto [cmd_tx, cmd_rx] = kelvo::detail::make_channel<SessionCommand>(64);
    auto [bell_tx, bell_rx] = kelvo::detail::make_channel<std::monostate>(1);
    auto [ended_tx, ended_rx] = kelvo::detail::make_channel<std::monostate>(1);

    auto conn = std::make_shared<Connection>(Connection{0, CommandSender(std::move(cmd_tx), bell_tx),
                                                        std::make_shared<HoldCounter>(),
                                                        std::make_shared<std::atomic<bool>>(false),
                                                        std::move(ended_rx)});
    // The counter shares the client's own atomic, so holds change the limit directly, without a
    // command to the actor.
    conn->holds->keepalive_ms = client->keepalive_ms();
    conn->holds->base_ms = whole_ms(timings_.keepalive_base);
    ActorParts parts{std::move(emit), client, std::move(cmd_rx), std::move(bell_rx), bell_tx, slot_, 0, conn->stop,
                     std::move(ended_tx)};
    {
        std::lock_guard lock(slot_->m);
        // Ids start at 1 and only grow, which leaves 0 free to mean no session. The id reaches
        // both the slot and the actor's parts before the actor is spawned, so its first write of
        // the connected flag already finds a match.
        conn->id = ++slot_->last_id;
        parts.session_id = conn->id;
        slot_->conn = conn;
    }
    // On the client's strand: frames pass between the actor and the socket tasks without a thread hop.
    asio::co_spawn(client->executor(), session_actor(std::move(parts)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            common::log::error(kSessionLogTarget, "session actor failed: {}", ex.what());
        }
    });
}

asio::awaitable<void> VyrState::disconnect() {
    auto turn = co_await take_turn(*slot_);
    // Waited for as connect does, so a caller that goes on to tear down or to connect again never races the
    // ending session (its last event, its use of the client).
    auto old = take_down(*slot_);
    session_changed();
    co_await end_session(std::move(old), timings_.replaced_actor_wait);
}

void VyrState::on_session_change(std::function<void()> fn) {
    std::lock_guard lock(watchers_m_);
    watchers_.push_back(std::move(fn));
}

void VyrState::session_changed() {
    // The callbacks run on a copy and outside the lock, so a watcher may itself register another
    // one without a deadlock.
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lock(watchers_m_);
        watchers = watchers_;
    }
    for (const auto& fn : watchers) fn();
}

std::uint64_t VyrState::session_id() const {
    std::lock_guard lock(slot_->m);
    return slot_->conn ? slot_->conn->id : 0;
}

// Gives out a copy, so the caller needs no lock while it waits for room. If the session is
// replaced meanwhile, the copy still leads to the old queue and push reports it closed.
Result<CommandSender> VyrState::connection() {
    std::lock_guard lock(slot_->m);
    if (!slot_->conn) return std::unexpected(std::string(kNotConnected));
    return slot_->conn->sender;
}

asio::awaitable<Result<void>> VyrState::send(Bytes frame) {
    auto conn = connection();
    if (!conn) co_return std::unexpected(conn.error());
    auto r = co_await conn->send(std::move(frame));
    co_return r;
}

namespace {

// A request on the session of `conn`, as VyrState::request describes it.
asio::awaitable<Result<kelvo::Value>> request_on(Result<CommandSender> conn, Bytes frame, std::uint32_t param_id,
                                                 std::chrono::nanoseconds limit) {
    // One place is enough for the single reply, so the actor can deliver it without waiting.
    auto [tx, rx] = kelvo::detail::make_channel<ReplyResult>(1);
    if (!conn) co_return std::unexpected(conn.error());
    SessionCommand cmd{SessionCommand::Kind::Request, std::move(frame), param_id, std::move(tx), {}, std::nullopt, nullptr};
    if (!co_await conn->push(std::move(cmd))) co_return std::unexpected(std::string(kActorStopped));
    auto r = co_await receive_until(rx, deadline_after(limit));
    if (r.status == ChanStatus::Ok) co_return std::move(*r.item);
    // The reply sender was destroyed unused, for example because the session ended with the
    // request still open.
    if (r.status == ChanStatus::Closed) co_return std::unexpected(std::string(kActorDropped));
    co_return std::unexpected("timed out after " + kelvo::duration_text(limit));
}

}  // namespace

asio::awaitable<Result<kelvo::Value>> VyrState::request(Bytes frame, std::uint32_t param_id,
                                                        std::chrono::nanoseconds limit) {
    // The session is chosen once, here; a reconnect during the wait does not move the request to
    // the new one.
    co_return co_await request_on(connection(), std::move(frame), param_id, limit);
}

asio::awaitable<Result<std::string>> VyrState::query(std::uint32_t param_id, kelvo::Value value) {
    auto frame = frame_bytes(kelvo::Scope::Read, param_id, std::move(value));
    auto r = co_await request(std::move(frame), param_id, timings_.default_request);
    if (!r) co_return std::unexpected(r.error());
    co_return value_text(*r);
}

asio::awaitable<Result<FrameSubscription>> VyrState::subscribe(std::vector<std::uint32_t> ids,
                                                               std::optional<std::size_t> budget) {
    // Unlimited in number of frames; with a budget, the bytes held are what stops the actor from
    // reading on.
    auto [tx, rx] = kelvo::detail::make_channel<Bytes>(std::numeric_limits<std::size_t>::max());
    auto conn = connection();
    if (!conn) co_return std::unexpected(conn.error());
    std::shared_ptr<SubscriptionBudget> bytes;
    // Uses the bell of the session subscribed to, so that a reader catching up wakes the very
    // actor that holds its link back.
    if (budget) bytes = std::make_shared<SubscriptionBudget>(*budget, conn->bell());
    SessionCommand cmd{SessionCommand::Kind::Subscribe, {}, 0, std::nullopt, std::move(ids), std::move(tx), bytes};
    if (!co_await conn->push(std::move(cmd))) co_return std::unexpected(std::string(kActorStopped));
    co_return FrameSubscription(std::move(rx), std::move(bytes));
}

// Guards the conversion to nanoseconds against overflow. With a 64-bit count the bound is
// 9223372036 s, about 292 years; from there on the longest duration is returned.
std::chrono::nanoseconds seconds_limit(std::uint64_t secs) {
    constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    if (secs >= kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

asio::awaitable<Result<std::string>> VyrState::shell(std::string command, std::optional<std::uint64_t> limit_secs) {
    // A limit of 0 counts as given and is used as it is; only an absent one falls back to
    // default_request.
    auto limit = limit_secs ? seconds_limit(*limit_secs) : std::chrono::nanoseconds(timings_.default_request);
    auto frame = frame_bytes(kelvo::Scope::Write, param::QueryShell, kelvo::Value::String{std::move(command)});
    auto r = co_await request(std::move(frame), param::QueryShell, limit);
    if (!r) co_return std::unexpected(r.error());
    co_return value_text(*r);
}

asio::awaitable<Result<std::string>> VyrState::shell_of(std::uint64_t session, std::string command) {
    // Stays an error unless the live session has the wanted id. Comparing and copying under one
    // lock keeps a reconnect from slipping in between, so the command cannot run on another
    // session; request_on passes the error on.
    Result<CommandSender> conn = std::unexpected(std::string(kNotConnected));
    {
        std::lock_guard lock(slot_->m);
        if (slot_->conn && slot_->conn->id == session) conn = slot_->conn->sender;
    }
    auto frame = frame_bytes(kelvo::Scope::Write, param::QueryShell, kelvo::Value::String{std::move(command)});
    auto r = co_await request_on(std::move(conn), std::move(frame), param::QueryShell, timings_.default_request);
    if (!r) co_return std::unexpected(r.error());
    co_return value_text(*r);
}

asio::awaitable<Result<std::string>> VyrState::file_op(std::uint32_t param_id, std::string path) {
    auto frame = frame_bytes(kelvo::Scope::Write, param_id, kelvo::Value::String{std::move(path)});
    auto r = co_await request(std::move(frame), param_id, timings_.default_request);
    if (!r) co_return std::unexpected(r.error());
    co_return reply_info(value_text(*r));
}

std::optional<KeepaliveHold> VyrState::hold_keepalive(std::chrono::nanoseconds d) {
    std::shared_ptr<HoldCounter> holds;
    {
        std::lock_guard lock(slot_->m);
        if (!slot_->conn) return std::nullopt;
        holds = slot_->conn->holds;
    }
    const auto ms = whole_ms(d);
    std::lock_guard lock(holds->m);
    // The first hold stores its value outright; later ones only raise the limit. During a hold of
    // 180 s, one of 60 s adds to the count but leaves 180000 ms in place.
    if (holds->count++ == 0 || holds->keepalive_ms->load() < ms) holds->keepalive_ms->store(ms);
    // The lock still refers to the counter's mutex after this move; the returned hold keeps the
    // counter alive until the lock is released.
    return KeepaliveHold(std::move(holds));
}

Bytes frame_bytes(kelvo::Scope scope, std::uint32_t param_id, kelvo::Value value) {
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(param_id);
    return std::move(f).with_value(std::move(value)).into_bytes();
}

// Strings come back unchanged, and binary values are decoded as UTF-8 with loss where bytes are
// invalid. Other kinds use their own text form.
std::string value_text(const kelvo::Value& value) {
    if (const auto* s = value.get<kelvo::Value::String>()) return s->v;
    if (const auto* b = value.get<kelvo::Value::Binary>())
        return common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(b->v.data()), b->v.size()));
    return value.to_text();
}

// Moves the text out of a string value, which spares a copy of long shell replies; other kinds go
// to the overload above.
std::string value_text(kelvo::Value&& value) {
    if (auto* s = value.get<kelvo::Value::String>()) return std::move(s->v);
    return value_text(std::as_const(value));
}

}  // namespace session
