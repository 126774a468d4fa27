#include "session/configurator/web_proxy.hpp"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "session/configurator/configurator_limits.hpp"
#include "session/configurator/proxy_http.hpp"

namespace session {

asio::awaitable<void> proxy_accept_loop(std::shared_ptr<WebProxy> proxy, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                        std::uint16_t local_port, std::uint16_t board_port);

namespace {

// How often a listener asks the system again for a port that no listener of this process has had.
constexpr int kFreshPortTries = 64;

// Every local port a listener of this process has had, in any proxy: none is handed out twice, so the pages
// of two servers never share an origin (and with it storage, workers or cookies kept by origin).
struct HandedOutPorts {
    // Locked while a proxy's ports_mutex_ is already held, never in the opposite order, so the two
    // cannot deadlock.
    std::mutex mutex;
    // Ports are only ever added, so one stays taken after its listener has closed.
    std::set<std::uint16_t> ports;
};

HandedOutPorts& handed_out_ports() {
    static HandedOutPorts ports;
    return ports;
}

}  // namespace

std::string key_cookie_name(std::uint16_t local_port) {
    return fmt::format("{}_{}", kKeyCookie, local_port);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what it has until the buffer is full. Hex text fits into URLs and cookies without
// escaping.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return common::hex_encode(raw);
}

WebProxy::WebProxy(asio::any_io_executor executor, CommandRunner runner, ProxyTimings timings)
    : executor_(std::move(executor)),
      runner_(std::move(runner)),
      timings_(timings),
      permit_(executor_, 1),
      connections_(executor_, std::max<size_t>(timings.max_connections, 1)) {
    // The channel serves as a semaphore: a buffered message is a free permit, receiving takes it
    // and sending gives it back.
    permit_.try_send(asio::error_code{}, true);
    // Capacity and fill use the same floor of 1, so a max_connections of 0 still leaves one slot;
    // with none, acquire_connection would wait forever.
    for (size_t i = 0; i < std::max<size_t>(timings.max_connections, 1); ++i) connections_.try_send(asio::error_code{}, true);
}

std::string WebProxy::board_host() const {
    std::lock_guard lock(host_mutex_);
    return board_host_;
}

void WebProxy::set_host(std::string host) {
    std::lock_guard lock(host_mutex_);
    board_host_ = std::move(host);
}

std::optional<std::uint16_t> WebProxy::local_port_of(std::uint16_t board_port) const {
    std::lock_guard lock(ports_mutex_);
    auto it = ports_.find(board_port);
    if (it == ports_.end()) return std::nullopt;
    return it->second.local_port;
}

std::optional<std::uint16_t> WebProxy::board_port_of(std::uint16_t local_port) const {
    std::lock_guard lock(ports_mutex_);
    for (const auto& [board, listener] : ports_)
        if (listener.local_port == local_port) return board;
    return std::nullopt;
}

// use_clock_ is a counter, not a time: the highest last_use marks the latest use, which is what
// evict_unused_listener compares. An unknown port changes nothing.
void WebProxy::listener_used(std::uint16_t local_port) {
    std::lock_guard lock(ports_mutex_);
    for (auto& [board, listener] : ports_)
        if (listener.local_port == local_port) listener.last_use = ++use_clock_;
}

// The caller must hold ports_mutex_, which also guards pins_.
bool WebProxy::pinned(std::uint16_t local_port) const {
    return std::any_of(pins_.begin(), pins_.end(),
                       [&](const auto& p) { return p.second.own == local_port || p.second.loaded == local_port; });
}

// Needs ports_mutex_ held by the caller. The unpinned listener with the lowest last_use goes: of 3
// (pinned), 5 and 9, it is the one with 5. When every listener is pinned, nothing changes and the
// result is false.
bool WebProxy::evict_unused_listener() {
    auto victim = ports_.end();
    for (auto it = ports_.begin(); it != ports_.end(); ++it)
        if (!pinned(it->second.local_port) && (victim == ports_.end() || it->second.last_use < victim->second.last_use))
            victim = it;
    if (victim == ports_.end()) return false;
    common::log::info(kWebProxyLogTarget, "web proxy: closing board port {} on 127.0.0.1:{} (no window uses it)",
                      victim->first, victim->second.local_port);
    // This only posts the close to the acceptor's strand, so it does not wait for the accept loop
    // while the mutex is held.
    victim->second.close();
    ports_.erase(victim);
    return true;
}

// Both ports of the pin start as the window's own one. The proxy is held weakly, so a pin does not
// keep it alive and does nothing once it is gone.
ListenerPin::ListenerPin(const std::shared_ptr<WebProxy>& proxy, std::uint16_t own_port) : proxy_(proxy) {
    std::lock_guard lock(proxy->ports_mutex_);
    id_ = ++proxy->next_pin_;
    proxy->pins_[id_] = WebProxy::Pin{own_port, own_port};
}

ListenerPin::~ListenerPin() {
    if (auto proxy = proxy_.lock()) {
        std::lock_guard lock(proxy->ports_mutex_);
        proxy->pins_.erase(id_);
    }
}

// Replaces the port loaded before, while the own port stays pinned: a window opened on 40001 that
// loads 40002 and then 40003 holds 40001 and 40003, and 40002 may be evicted.
void ListenerPin::loaded(std::uint16_t local_port) {
    if (auto proxy = proxy_.lock()) {
        std::lock_guard lock(proxy->ports_mutex_);
        proxy->pins_[id_].loaded = local_port;
    }
}

// Stores the real path and query under a fresh token and returns an address that carries only the
// token, to be exchanged through take_grant.
std::string WebProxy::grant_url(std::uint16_t local_port, const common::Url& target) {
    std::string token = random_hex(16);
    std::string where = target.path;
    if (target.query) where += "?" + *target.query;
    {
        std::lock_guard lock(grants_mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Each new grant sweeps out the expired ones, so tokens that are never redeemed do not
        // pile up.
        std::erase_if(grants_, [&](const auto& g) { return g.second.expires <= now; });
        grants_.emplace(token, Grant{local_port, std::move(where), now + timings_.grant_life});
    }
    // A redirect without a fragment keeps the one of the address that was loaded.
    std::string url = fmt::format("http://127.0.0.1:{}{}{}", local_port, kGrantPrefix, token);
    if (target.fragment) url += "#" + *target.fragment;
    return url;
}

std::optional<std::string> WebProxy::take_grant(std::uint16_t local_port, std::string_view token) {
    std::lock_guard lock(grants_mutex_);
    auto it = grants_.find(token);
    if (it == grants_.end()) return std::nullopt;
    Grant grant = std::move(it->second);
    // Erased before the checks, so a token works at most once: a try on the wrong port or after
    // expiry uses it up too.
    grants_.erase(it);
    if (grant.local_port != local_port || grant.expires <= std::chrono::steady_clock::now()) return std::nullopt;
    return std::move(grant.target);
}

std::optional<std::string> WebProxy::key_of(std::uint16_t local_port) const {
    std::lock_guard lock(ports_mutex_);
    for (const auto& [board, listener] : ports_)
        if (listener.local_port == local_port) return listener.key;
    return std::nullopt;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. It reads equal lengths from both sides, hence the size test first. A port
// without a listener matches nothing.
bool WebProxy::key_matches(std::uint16_t local_port, std::string_view candidate) const {
    auto key = key_of(local_port);
    return key && candidate.size() == key->size() && CRYPTO_memcmp(candidate.data(), key->data(), key->size()) == 0;
}

void WebProxy::retire() {
    std::lock_guard lock(ports_mutex_);
    if (!retired_)
        common::log::info(kWebProxyLogTarget, "web proxy: the server session changed; closing {} listener(s)",
                          ports_.size());
    // Set under the lock that proxy_listener holds for its whole run, so no listener can be added
    // after the map is cleared. A second call finds the map empty and logs nothing.
    retired_ = true;
    for (auto& [board, listener] : ports_) listener.close();
    ports_.clear();
}

bool WebProxy::retired() const {
    std::lock_guard lock(ports_mutex_);
    return retired_;
}

std::vector<std::uint16_t> WebProxy::local_ports() const {
    std::lock_guard lock(ports_mutex_);
    return used_ports_;
}

// Waits until a permit is free. Each acquire must be paired with one release_permit, or later
// callers wait forever.
asio::awaitable<void> WebProxy::acquire_permit() {
    (void)co_await permit_.async_receive(asio::use_awaitable);
}

// try_send does not wait, and a surplus release finds the buffer full and is dropped, so the
// number of permits cannot grow.
void WebProxy::release_permit() {
    permit_.try_send(asio::error_code{}, true);
}

asio::awaitable<void> WebProxy::acquire_connection() {
    (void)co_await connections_.async_receive(asio::use_awaitable);
}

void WebProxy::release_connection() {
    connections_.try_send(asio::error_code{}, true);
}

void set_proxy_host(WebProxy& proxy, std::string host) {
    proxy.set_host(std::move(host));
}

// The lock covers the lookup and the opening, so two callers asking for the same board port get
// one listener between them.
std::expected<std::uint16_t, std::string> proxy_listener(const std::shared_ptr<WebProxy>& proxy, std::uint16_t board_port) {
    std::lock_guard lock(proxy->ports_mutex_);
    if (proxy->retired_) return std::unexpected(std::string("web proxy: the server session has changed"));
    if (auto it = proxy->ports_.find(board_port); it != proxy->ports_.end()) {
        it->second.last_use = ++proxy->use_clock_;
        return it->second.local_port;
    }
    // Ports the board names in its redirects open listeners too: those no window holds make room.
    if (proxy->ports_.size() >= kConfiguratorLimits.board_ports && !proxy->evict_unused_listener())
        return std::unexpected(fmt::format("web proxy: too many board ports ({})", kConfiguratorLimits.board_ports));
    // The acceptor is used on its strand only: its loop runs there, and so does the close of an eviction.
    auto strand = asio::make_strand(proxy->executor());
    // Port 0 lets the system choose a free port.
    const asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::uint16_t local_port = 0;
    // Ports handed out before stay bound here until a fresh one is found, so the system offers others.
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> passed;
    for (int attempt = 0; !acceptor; ++attempt) {
        auto candidate = std::make_shared<asio::ip::tcp::acceptor>(strand);
        asio::error_code ec;
        // Close-on-exec from the start: a program started meanwhile must not keep the listener open after
        // it is retired.
        if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); fd < 0) {
            ec = asio::error_code(errno, asio::system_category());
        } else if (candidate->assign(where.protocol(), fd, ec); ec) {
            ::close(fd);
        }
        if (!ec) candidate->bind(where, ec);
        if (ec) return std::unexpected(fmt::format("web proxy: {}", ec.message()));
        auto local = candidate->local_endpoint(ec);
        if (ec) return std::unexpected(ec.message());
        bool fresh = false;
        {
            auto& handed_out = handed_out_ports();
            std::lock_guard used(handed_out.mutex);
            // Recorded as soon as it is bound, so the port counts as used even if a later step
            // such as listen fails.
            fresh = handed_out.ports.insert(local.port()).second;
        }
        if (fresh) {
            acceptor = std::move(candidate);
            local_port = local.port();
        } else if (attempt + 1 >= kFreshPortTries) {
            return std::unexpected(std::string("web proxy: no local port left that no earlier listener had"));
        } else {
            passed.push_back(std::move(candidate));
        }
    }
    passed.clear();
    asio::error_code ec;
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("web proxy: {}", ec.message()));
    acceptor->non_blocking(true, ec);
    if (ec) return std::unexpected(ec.message());
    // The closure holds the acceptor weakly: the accept loop owns it, and a close posted after the
    // loop has ended finds nothing to do.
    auto close = [strand, weak = std::weak_ptr(acceptor)] {
        asio::post(strand, [weak] {
            asio::error_code ignored;
            if (auto a = weak.lock()) a->close(ignored);
        });
    };
    proxy->ports_[board_port] = WebProxy::Listener{local_port, ++proxy->use_clock_, std::move(close), random_hex(16)};
    // Evicted ports stay in this list, so retire_proxy can still destroy windows labelled with
    // them.
    proxy->used_ports_.push_back(local_port);
    common::log::info(kWebProxyLogTarget, "web proxy: board port {} on 127.0.0.1:{}", board_port, local_port);
    asio::co_spawn(strand, proxy_accept_loop(proxy, std::move(acceptor), local_port, board_port), asio::detached);
    return local_port;
}

// A listener that stopped accepting leaves the map, so the next use opens a new one.
void forget_listener(WebProxy& proxy, std::uint16_t board_port, std::uint16_t local_port) {
    // The local port is compared as well because the board port may have been evicted and reopened
    // meanwhile: a loop ending late on 40001 must not erase the new entry on 40002.
    std::lock_guard lock(proxy.ports_mutex_);
    if (auto it = proxy.ports_.find(board_port); it != proxy.ports_.end() && it->second.local_port == local_port)
        proxy.ports_.erase(it);
}

UrlDecision configurator_url_rule(const WebProxy& proxy, std::string_view text) {
    std::string scheme = common::url_scheme(text);
    if (scheme != "http" && scheme != "https") return NotWeb{};
    auto url = common::parse_url(text);
    // A web address that cannot be parsed counts as foreign, so it is never sent through the
    // proxy.
    if (!url || url->host.empty()) return Foreign{};
    const std::string& host = url->host;
    // Loopback names count as the board, since the proxy's own pages live there.
    if (host != "[::1]" && host != "127.0.0.1" && host != "localhost") {
        if (!common::ascii_iequals(host, proxy.board_host())) return Foreign{};
    }
    const std::uint16_t port = url->port_or_default();
    if (auto board = proxy.board_port_of(port)) return BoardUrl{*board, true};
    return BoardUrl{port, false};
}

std::string local_proxy_url(std::uint16_t local_port, const common::Url& url) {
    return fmt::format("http://127.0.0.1:{}{}", local_port, url.path_query_fragment());
}

// May open a listener, and so evict another, as a side effect. Text that does not parse, leads
// elsewhere or gets no listener comes back unchanged.
std::string rewrite_configurator_url(const std::shared_ptr<WebProxy>& proxy, std::string_view text) {
    auto url = common::parse_url(text);
    if (!url) return std::string(text);
    auto decision = configurator_url_rule(*proxy, text);
    auto* board = std::get_if<BoardUrl>(&decision);
    if (!board) return std::string(text);
    if (board->proxied) return local_proxy_url(url->port_or_default(), *url);
    auto local = proxy_listener(proxy, board->port);
    if (!local) return std::string(text);
    return local_proxy_url(*local, *url);
}

}  // namespace session
