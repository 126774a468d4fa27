// The web-configurator proxy: one HTTP listener on 127.0.0.1 per board port, one request per connection,
// each request carried to the board through the request tunnel. Only configurator windows may use it: every
// load the program starts there passes a one-time address that hands the window the key cookie of that
// listener. Cookies are scoped by host and not by port, so each listener has a key and a cookie name of its
// own: a key that a page sends to some other local port opens no other listener.
//
// One proxy serves one server session. When the session changes it is retired: its listeners close and its
// windows go, and no local port it had is ever handed out again, so the next server's pages never share an
// origin with the last one's.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/log_targets.hpp"
#include "common/url.hpp"
#include "session/configurator/board_tunnel.hpp"
#include "session/configurator/configurator_limits.hpp"

namespace session {

inline constexpr std::string_view kWebProxyLogTarget = common::log_target::kVyrWebProxy;
inline constexpr std::string_view kGrantPrefix = "/.qm-proxy/grant/";
inline constexpr std::string_view kKeyCookie = "qm_proxy_key";   // prefix of every listener's cookie name

// "qm_proxy_key_{local port}": the name of the key cookie of one listener.
std::string key_cookie_name(std::uint16_t local_port);

struct ProxyTimings {
    std::chrono::nanoseconds poll_window = std::chrono::seconds(30);  // longest repetition of a long poll
    std::chrono::nanoseconds grant_life = std::chrono::seconds(30);   // validity of a one-time address
    std::chrono::nanoseconds request_deadline = std::chrono::seconds(15);  // to receive a whole request
    std::chrono::nanoseconds accept_pause = std::chrono::milliseconds(100);  // after a failed accept
    size_t max_connections = kConfiguratorLimits.proxy_connections;
};

// What a URL means to the configurator windows.
struct NotWeb {
    bool operator==(const NotWeb&) const = default;
};
struct Foreign {
    bool operator==(const Foreign&) const = default;
};
struct BoardUrl {
    std::uint16_t port = 0;  // a board port
    bool proxied = false;    // the URL already points at a local listener
    bool operator==(const BoardUrl&) const = default;
};
using UrlDecision = std::variant<NotWeb, Foreign, BoardUrl>;

class WebProxy;
}  // namespace session

namespace host {
class WebDataStore;
}

namespace session {

// Held by a window that shows pages of the proxy: while it lives, the listener of the window's own port and
// the one it loaded last are never closed to make room for another board port.
class ListenerPin {
public:
    ListenerPin(const std::shared_ptr<WebProxy>& proxy, std::uint16_t own_port);
    ~ListenerPin();
    ListenerPin(const ListenerPin&) = delete;
    ListenerPin& operator=(const ListenerPin&) = delete;
    // The window now loads a page of the listener on `local_port`.
    void loaded(std::uint16_t local_port);

private:
    std::weak_ptr<WebProxy> proxy_;
    std::uint64_t id_ = 0;
};

class WebProxy {
public:
    WebProxy(asio::any_io_executor executor, CommandRunner runner, ProxyTimings timings = {});

    const asio::any_io_executor& executor() const { return executor_; }
    const CommandRunner& runner() const { return runner_; }
    const ProxyTimings& timings() const { return timings_; }

    std::string board_host() const;
    void set_host(std::string host);

    // Local port of the listener for `board_port`, if one is open.
    std::optional<std::uint16_t> local_port_of(std::uint16_t board_port) const;
    // Board port of the listener on `local_port`, if there is one.
    std::optional<std::uint16_t> board_port_of(std::uint16_t local_port) const;

    // A one-time address on the listener `local_port` that sets the key cookie and redirects to the target
    // (path, query and fragment of `target`).
    std::string grant_url(std::uint16_t local_port, const common::Url& target);
    // Takes the grant named by `token` on the listener `local_port`: the target path and query when it was
    // made for that listener and has not expired.
    std::optional<std::string> take_grant(std::uint16_t local_port, std::string_view token);
    // True when `candidate` is the key of the listener on `local_port`.
    bool key_matches(std::uint16_t local_port, std::string_view candidate) const;
    // The key of the listener on `local_port`, if there is one.
    std::optional<std::string> key_of(std::uint16_t local_port) const;

    // Closes every listener for good: no new one opens, and the ports it had stay out of use.
    void retire();
    bool retired() const;
    // Every local port this proxy has listened on, open or closed.
    std::vector<std::uint16_t> local_ports() const;

    // Where the windows of this proxy keep their web data: one private store per server session.
    // Main thread only.
    std::shared_ptr<host::WebDataStore> window_store;

    // The board exchange permit: one exchange at a time over all listeners.
    asio::awaitable<void> acquire_permit();
    void release_permit();

    // The listener on `local_port` served a connection (its place in the eviction order).
    void listener_used(std::uint16_t local_port);

    // A place for one more open connection (timings().max_connections in all); given back by
    // release_connection.
    asio::awaitable<void> acquire_connection();
    void release_connection();

private:
    friend class ListenerPin;
    friend std::expected<std::uint16_t, std::string> proxy_listener(const std::shared_ptr<WebProxy>&, std::uint16_t);
    friend void forget_listener(WebProxy&, std::uint16_t, std::uint16_t);
    friend UrlDecision configurator_url_rule(const WebProxy&, std::string_view);

    struct Listener {
        std::uint16_t local_port = 0;
        std::uint64_t last_use = 0;   // a tick of use_clock_
        std::function<void()> close;  // stops accepting (from any thread)
        std::string key;              // the value of its key cookie
    };
    struct Pin {
        std::uint16_t own = 0, loaded = 0;
    };
    // Makes room for one more listener: closes the one least recently used that no window holds. False when
    // every listener is held. Called with ports_mutex_ held.
    bool evict_unused_listener();
    bool pinned(std::uint16_t local_port) const;

    struct Grant {
        std::uint16_t local_port = 0;
        std::string target;
        std::chrono::steady_clock::time_point expires;
    };

    asio::any_io_executor executor_;
    CommandRunner runner_;
    ProxyTimings timings_;
    mutable std::mutex host_mutex_;
    std::string board_host_;
    mutable std::mutex ports_mutex_;
    std::map<std::uint16_t, Listener> ports_;  // by board port
    std::vector<std::uint16_t> used_ports_;    // every local port it has had
    bool retired_ = false;
    std::uint64_t use_clock_ = 0;
    std::uint64_t next_pin_ = 0;
    std::map<std::uint64_t, Pin> pins_;
    std::mutex grants_mutex_;
    std::map<std::string, Grant, std::less<>> grants_;
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> permit_;  // holds the one permit when free
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> connections_;  // one token per free place
};

// The managed state: the proxy of the current server session, made on first use and retired when the session
// changes.
struct WebProxyState {
    std::mutex mutex;
    std::shared_ptr<WebProxy> proxy;
    std::uint64_t session = 0;   // the session the proxy carries requests to
    bool watching = false;       // retirement on a session change is arranged
};

// Opens (or finds) the listener for a board port; "web proxy: {}" or the system's text on failure.
std::expected<std::uint16_t, std::string> proxy_listener(const std::shared_ptr<WebProxy>& proxy, std::uint16_t board_port);
void set_proxy_host(WebProxy& proxy, std::string host);
UrlDecision configurator_url_rule(const WebProxy& proxy, std::string_view url);
std::string rewrite_configurator_url(const std::shared_ptr<WebProxy>& proxy, std::string_view text);
// "http://127.0.0.1:{local port}{path}" with "?query" and "#fragment" when the URL has them.
std::string local_proxy_url(std::uint16_t local_port, const common::Url& url);

// Random bytes from the system's source, as lower-case hex (32 digits for 16 bytes).
std::string random_hex(size_t bytes);

}  // namespace session
