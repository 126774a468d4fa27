// The Kelvo protocol client: one logged-in link of two TCP sockets (command and monitor) to a Vyr server,
// rebuilt whenever it breaks, reported to its owner as a stream of events.
//
// Coroutine rule for this library and its users: g++ 12.2 can destroy a capturing lambda written inside a
// co_await expression twice; name the lambda before the co_await. Other temporaries of the expression and
// "co_return co_await f(x)" are fine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/byte_budget.hpp"
#include "kelvo/channel.hpp"
#include "kelvo/error.hpp"
#include "kelvo/frame.hpp"

namespace kelvo {

inline constexpr std::string_view kClientLogTarget = "kelvo_client::client";
// The server's TCP port, where a configuration names none.
inline constexpr std::uint16_t kDefaultPort = 18000;
// The byte every login byte is XORed with; the server applies the same one. A setting, not a secret.
inline constexpr std::uint8_t kDefaultLoginScramble = 0x5A;
// The largest authentication payload accepted from a server.
inline constexpr std::uint32_t kMaxAuthPayload = 4096;

inline constexpr std::uint32_t kParamLoginMonitor = 1000001;
inline constexpr std::uint32_t kParamLoginCommand = 1000002;
inline constexpr std::uint32_t kParamRelation = 1000003;
inline constexpr std::uint32_t kParamHeartbeat = 1010021;

struct ClientConfig {
    std::string host;
    std::uint16_t port = kDefaultPort;
    std::string user;
    std::string password;
    std::size_t command_capacity = 64;
    std::size_t event_capacity = 128;
    std::uint8_t login_scramble = kDefaultLoginScramble;
    // Shared with whoever consumes the frames: each received frame is charged to it until its event is
    // dropped, and the monitor socket is not read while it is spent. None: no byte bound (count only).
    std::shared_ptr<common::ByteBudget> event_budget;
    // Bytes of received frames that may wait in this client's event queue and with whoever has taken their
    // events but not yet dropped them: past it the monitor socket is not read, so a fast server waits on its
    // socket instead of filling the queue (which is counted in events, each up to the largest frame).
    std::size_t queue_bytes = std::size_t{1} << 20;

    // Every timing of the client, so tests can run it scaled down.
    std::chrono::milliseconds heartbeat_interval{3000};  // keepalive tick and idle threshold
    std::chrono::milliseconds keepalive_timeout{10000};  // initial keepalive limit
    std::chrono::milliseconds retry_delay{3000};         // after a failed connection attempt
    std::chrono::milliseconds reconnect_delay{2500};     // after a lost connection
    std::chrono::milliseconds connect_timeout{10000};    // resolving and connecting one socket
    std::chrono::milliseconds auth_preamble_timeout{10000};
    std::chrono::milliseconds auth_response_timeout{10000};
    std::chrono::milliseconds auth_payload_timeout{5000};
};

struct KelvoEvent {
    enum class Type { Connected, Disconnected, Frame };
    Type type = Type::Connected;
    std::string reason;          // Disconnected
    std::optional<Frame> frame;  // Frame
    // The link the event belongs to, counted from 1 per client; 0 for a connection attempt that failed.
    // A torn-down link's monitor reader may still deliver frames after its Disconnected event.
    std::uint64_t link = 0;
    // Frame: the frame's bytes charged to the client's event budget, held as long as the event is.
    common::ByteBudget::Charge charge;
    // Frame: the same bytes charged to the client's own queue bound (queue_bytes), held as long as the event is.
    common::ByteBudget::Charge queued;

    static KelvoEvent connected(std::uint64_t link = 0) { return {Type::Connected, {}, {}, link, {}, {}}; }
    static KelvoEvent disconnected(std::string reason, std::uint64_t link = 0) {
        return {Type::Disconnected, std::move(reason), {}, link, {}, {}};
    }
    static KelvoEvent received(Frame f, std::uint64_t link = 0, common::ByteBudget::Charge charge = {},
                               common::ByteBudget::Charge queued = {}) {
        return {Type::Frame, {}, std::move(f), link, std::move(charge), std::move(queued)};
    }
};

struct ClientCommand {
    Bytes bytes;                                               // Send: one whole frame
    std::optional<detail::Sender<std::monostate>> shutdown;   // Shutdown: its acknowledgement
};

namespace detail {
class Supervisor;
struct Control;
}  // namespace detail

class KelvoClient {
public:
    // Starts the connection supervisor on a strand of `executor` and returns at once; the outcome arrives
    // as events.
    static KelvoClient connect(asio::any_io_executor executor, ClientConfig config);

    KelvoClient(KelvoClient&&) noexcept;
    KelvoClient& operator=(KelvoClient&&) noexcept;
    // Dropping the handle ends the client and its tasks.
    ~KelvoClient();

    // Queues one frame for the command socket (waiting while the queue is full); written once a connection
    // is up. Fails with Disconnected "actor shut down" once the supervisor has ended.
    asio::awaitable<std::expected<void, KelvoError>> send(Bytes frame_bytes);
    // As send, but never waits: Full gives the bytes back untouched.
    enum class TrySend { Queued, Full, Closed };
    TrySend try_send(Bytes& frame_bytes);
    // The next event; none once the client and all its tasks have ended and every event is taken.
    asio::awaitable<std::optional<KelvoEvent>> next_event();
    // As next_event, but never waits: for an owner that waits on its own signal, rung by `ready`.
    enum class Polled { Event, Empty, Ended };
    Polled try_next_event(std::optional<KelvoEvent>& out);
    // `ready` runs on a client thread after an event is queued and once the client has ended; it must not
    // block. Set it before waiting on it.
    void on_event_ready(std::function<void()> ready);
    // Ends the client; returns in bounded time in every state.
    asio::awaitable<void> shutdown();
    // The keepalive limit in milliseconds, shared with the running tasks; the owner may raise it.
    std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms() const { return keepalive_ms_; }
    // The strand the client's tasks run on: an owner that runs there too hands frames over without a thread
    // hop.
    asio::any_io_executor executor() const;

private:
    KelvoClient(detail::Sender<ClientCommand> commands, detail::Receiver<KelvoEvent> events,
                std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms, std::shared_ptr<detail::Control> control);
    void release();

    detail::Sender<ClientCommand> commands_;
    detail::Receiver<KelvoEvent> events_;
    std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms_;
    std::shared_ptr<detail::Control> control_;
};

}  // namespace kelvo
