// The server session's managed state: the one session kept with a Vyr server and the request machinery every
// server command stands on. Only the session actor touches the client; this state reaches it through the
// command queue.
//
// Every operation that waits is a coroutine; run it on the link's thread
// (app.runtime().co_spawn_on_link(...)), where the session itself runs, or on any other executor at the price
// of a thread hop each way. Failures are plain texts, meant to be passed to the page unchanged.
// Coroutine rule for all session code: g++ 12.2 can destroy a capturing lambda written inside a co_await
// expression twice; name the lambda before the co_await and std::move it in. Other temporaries of the
// expression (by-value arguments, strings, results of calls) and "co_return co_await f(x)" are fine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>   // the emitter takes a payload by value

#include "kelvo/channel.hpp"
#include "kelvo/client.hpp"
#include "kelvo/frame.hpp"
#include "kelvo/value.hpp"
#include "session/core/session_timings.hpp"

namespace session {

// Frame bytes as the client hands them over, carried as they are (no copy) to subscribers and writers.
using Bytes = kelvo::Bytes;
template <class T>
using Result = std::expected<T, std::string>;

// Emits one event to the application's web views ("vyr://connection", ...). Must not throw. Called on the
// link's thread: it takes the payload over and does nothing that grows with it (the page's script text is
// built elsewhere).
using Emitter = std::function<void(std::string_view event, nlohmann::json payload)>;

inline constexpr std::string_view kNotConnected = "not connected to an VYR server";
inline constexpr std::string_view kActorStopped = "VYR actor stopped";
inline constexpr std::string_view kActorDropped = "VYR actor dropped the request";

namespace detail {
struct Slot;
struct Connection;
struct HoldCounter;
struct SessionCommand;
struct SubscriptionBudget;
}  // namespace detail

// A live keepalive hold: the client's keepalive limit stays at least the held duration until it is dropped.
// Bound to the session it was taken on.
class KeepaliveHold {
public:
    explicit KeepaliveHold(std::shared_ptr<detail::HoldCounter> counter);
    KeepaliveHold(KeepaliveHold&&) noexcept;
    KeepaliveHold& operator=(KeepaliveHold&&) noexcept;
    ~KeepaliveHold();

private:
    std::shared_ptr<detail::HoldCounter> counter_;
};

// The frames of a subscription, whole (header and payload). Dropping it ends the subscription.
class FrameSubscription {
public:
    enum class Status { Frame, Ended, TimedOut };
    struct Next {
        Status status;
        Bytes frame;  // Status::Frame
    };

    FrameSubscription() = default;  // an ended subscription
    explicit FrameSubscription(kelvo::detail::Receiver<Bytes> rx,
                               std::shared_ptr<detail::SubscriptionBudget> budget = nullptr)
        : rx_(std::move(rx)), budget_(std::move(budget)) {}
    FrameSubscription(FrameSubscription&&) noexcept = default;
    FrameSubscription& operator=(FrameSubscription&&) noexcept = default;
    ~FrameSubscription();

    // The next frame; none once the subscription has ended (link dropped, session ended) and all are taken.
    asio::awaitable<std::optional<Bytes>> next();
    // As next, but gives up after `limit` (a frame present when the limit runs out still wins).
    asio::awaitable<Next> next_for(std::chrono::nanoseconds limit);

private:
    Bytes took(Bytes frame);
    kelvo::detail::Receiver<Bytes> rx_;
    std::shared_ptr<detail::SubscriptionBudget> budget_;
};

// A clone of the session's command sender (what VyrState::connection gives).
class CommandSender {
public:
    CommandSender(kelvo::detail::Sender<detail::SessionCommand> tx, kelvo::detail::Sender<std::monostate> bell);
    CommandSender(const CommandSender&) = default;
    CommandSender(CommandSender&&) noexcept = default;
    CommandSender& operator=(const CommandSender&) = default;
    CommandSender& operator=(CommandSender&&) noexcept = default;
    ~CommandSender();
    // False when the actor is gone (the queue is closed); waits while the queue is full.
    asio::awaitable<bool> push(detail::SessionCommand cmd) const;
    // Hands one frame to this sender's session; fails once that session has ended, even when another one
    // has started since.
    asio::awaitable<Result<void>> send(Bytes frame) const;
    // Wakes the actor to look at its queues and its stop flag.
    void ring() const;
    const kelvo::detail::Sender<std::monostate>& bell() const { return bell_; }

private:
    kelvo::detail::Sender<detail::SessionCommand> tx_;
    kelvo::detail::Sender<std::monostate> bell_;
};

class VyrState {
public:
    explicit VyrState(SessionTimings timings = {});
    ~VyrState();
    VyrState(const VyrState&) = delete;
    VyrState& operator=(const VyrState&) = delete;

    const SessionTimings& timings() const { return timings_; }

    // The connected flag: true while the current session's link is up. Synchronous.
    bool is_connected() const;

    // Starts a new session (any previous one is taken down first and, for at most
    // timings().replaced_actor_wait, waited for, so its last event comes first). Returns before the link is
    // up; the outcome reaches the page as "vyr://connection" events. `ip` becomes the board host.
    asio::awaitable<void> connect(asio::any_io_executor executor, Emitter emit, kelvo::ClientConfig config);
    // Takes the session down and waits, for at most timings().replaced_actor_wait, for it to end. Does
    // nothing without a session.
    asio::awaitable<void> disconnect();

    // A clone of the session's command sender; "not connected to an VYR server" without a session.
    Result<CommandSender> connection();
    // The number of the current session (each vyr_connect starts a new one), 0 without a session.
    std::uint64_t session_id() const;
    // Runs `fn` (no lock held) each time vyr_connect or vyr_disconnect takes a session down, before a new
    // one starts. What belonged to the old server is retired there.
    void on_session_change(std::function<void()> fn);

    // Hands one frame to the session; nothing is expected back. Success means queued, not written.
    asio::awaitable<Result<void>> send(Bytes frame);
    // Writes a frame and waits at most `limit` (from the moment it was queued) for the Response frame with
    // `param_id`. Errors: not connected, "VYR actor stopped", "VYR actor dropped the request",
    // "timed out after 30s", "send failed: ...", "disconnected: ...".
    asio::awaitable<Result<kelvo::Value>> request(Bytes frame, std::uint32_t param_id, std::chrono::nanoseconds limit);
    // A Read frame of `param_id` with `value`, answered within the default limit (30 s); the reply as text.
    asio::awaitable<Result<std::string>> query(std::uint32_t param_id, kelvo::Value value);
    // Every frame carrying one of `ids` goes to the subscription (and to no request or event) from now on.
    // With a `budget`, at most about that many bytes wait in it: past it the link is not read until the
    // subscriber has taken some.
    asio::awaitable<Result<FrameSubscription>> subscribe(std::vector<std::uint32_t> ids,
                                                         std::optional<std::size_t> budget = std::nullopt);
    // The server's shell: the reply text (the server's JSON) within `limit_secs` seconds, 30 when absent.
    asio::awaitable<Result<std::string>> shell(std::string command, std::optional<std::uint64_t> limit_secs = {});
    // As shell with the default limit, but only on the session numbered `session`: once another has taken
    // its place (or it was taken down) the command goes nowhere and fails with "not connected to an VYR
    // server".
    asio::awaitable<Result<std::string>> shell_of(std::uint64_t session, std::string command);
    // A file or folder operation (QueryFileDelete, QueryFolderDelete, QueryFolderCreate) on `path`, 30 s;
    // the info text of the reply.
    asio::awaitable<Result<std::string>> file_op(std::uint32_t param_id, std::string path);
    // Raises the keepalive limit to at least `d` while the hold lives; none without a session. Synchronous.
    std::optional<KeepaliveHold> hold_keepalive(std::chrono::nanoseconds d);

    // The session's keepalive limit in milliseconds now; none without a session. For diagnostics and tests.
    std::optional<std::uint64_t> keepalive_limit_ms() const;

    // The `ip` of the last vyr_connect, as given. Synchronous.
    std::string board_host() const;

private:
    void session_changed();

    SessionTimings timings_;
    std::shared_ptr<detail::Slot> slot_;
    std::mutex watchers_m_;
    std::vector<std::function<void()>> watchers_;
};

// One whole frame: header with scope and param_id, and the value.
Bytes frame_bytes(kelvo::Scope scope, std::uint32_t param_id, kelvo::Value value);
// A time limit of whole seconds, saturating instead of overflowing.
std::chrono::nanoseconds seconds_limit(std::uint64_t secs);

// The text of a reply value: a String as it is, Binary bytes as UTF-8 (invalid sequences become U+FFFD),
// everything else its display text.
std::string value_text(const kelvo::Value& value);
// As above; a String's text is moved out, not copied.
std::string value_text(kelvo::Value&& value);

}  // namespace session
