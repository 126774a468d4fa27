// One proxied connection: read and check one request, carry it to the board, write the answer.
#include <fcntl.h>

#include <algorithm>
#include <charconv>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "kelvo/text.hpp"
#include "session/configurator/configurator_limits.hpp"
#include "session/configurator/http_heads.hpp"
#include "session/configurator/loopback_peer.hpp"
#include "session/configurator/proxy_http.hpp"
#include "session/configurator/web_proxy.hpp"

namespace session {

// Stands before the unnamed namespace because it needs external linkage. proxy_accept_loop calls
// it once, after its loop has ended.
void forget_listener(WebProxy& proxy, std::uint16_t board_port, std::uint16_t local_port);

namespace {

using asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so every use
// has to look at the code itself.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadSize = 4096;

// The same text answers a foreign user, a failed grant and a missing key, so the client does not
// learn which check it failed.
const std::string_view kOnlyConfigurator = "this proxy serves only the configurator window";
const std::string_view kCrossSite = "cross-site requests are refused";

// The first of several equal names wins. The pointer leads into the list and is good only until
// the list changes.
const std::string* first_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (common::ascii_iequals(n, name)) return &v;
    return nullptr;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return first_header(headers, name) != nullptr;
}

// Cookie pairs of a header value, split at ";" and trimmed.
std::vector<std::string_view> cookie_pairs(std::string_view value) {
    // The views point into the caller's header value, which must outlive them. Empty pieces are
    // left out: "a=1;; b=2" gives "a=1" and "b=2".
    std::vector<std::string_view> pairs;
    while (true) {
        size_t semi = value.find(';');
        std::string_view pair = common::trim(value.substr(0, semi));
        if (!pair.empty()) pairs.push_back(pair);
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    return pairs;
}

// Without a "=" the whole pair counts as the name.
std::string_view cookie_name(std::string_view pair) {
    return common::trim(pair.substr(0, pair.find('=')));
}

// A cookie of ours: the key cookie of some listener (the browser sends those of every port).
bool is_key_cookie(std::string_view name) {
    // Compares only the start of the name, so a board's own cookie that begins like the key cookie
    // is removed too, on the way in and on the way out.
    return name.starts_with(kKeyCookie);
}

// Only the key of this listener, under this listener's cookie name, opens it.
bool carries_key(const WebProxy& proxy, std::uint16_t local_port, const HeaderList& headers) {
    const std::string wanted = key_cookie_name(local_port);
    // Looks through every pair of every Cookie header: a stale or wrong value under the right name
    // does not end the search.
    for (const auto& [name, value] : headers) {
        if (!common::ascii_iequals(name, "cookie")) continue;
        for (auto pair : cookie_pairs(value)) {
            size_t eq = pair.find('=');
            if (eq != std::string_view::npos && cookie_name(pair) == wanted &&
                proxy.key_matches(local_port, common::trim(pair.substr(eq + 1))))
                return true;
        }
    }
    return false;
}

// No key reaches the board: their pairs leave every Cookie header, and a header left empty goes.
void strip_key_cookie(HeaderList& headers) {
    std::erase_if(headers, [](auto& header) {
        if (!common::ascii_iequals(header.first, "cookie")) return false;
        auto pairs = cookie_pairs(header.second);
        // A header without any key cookie stays byte for byte as the browser sent it; only the
        // others are put together again from their trimmed pairs.
        if (std::none_of(pairs.begin(), pairs.end(), [](auto p) { return is_key_cookie(cookie_name(p)); })) return false;
        std::string kept;
        for (auto pair : pairs) {
            if (is_key_cookie(cookie_name(pair))) continue;
            if (!kept.empty()) kept += "; ";
            kept.append(pair);
        }
        header.second = std::move(kept);
        return header.second.empty();
    });
}

// A request with neither header passes, as plain navigation may send no Origin. When Origin is
// there, each one must name a port of this proxy on a loopback host, so a page from one listener
// may call another.
bool is_cross_site(const WebProxy& proxy, const HeaderList& headers) {
    if (const auto* site = first_header(headers, "sec-fetch-site"); site && common::ascii_iequals(common::trim(*site), "cross-site"))
        return true;
    for (const auto& [name, value] : headers) {
        if (!common::ascii_iequals(name, "origin")) continue;
        std::string_view origin = value;
        // Zero stands for "not acceptable" and remains for "null", https and foreign hosts, which
        // match neither prefix.
        std::uint16_t port = 0;
        for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
            if (!origin.starts_with(prefix)) continue;
            std::string_view digits = origin.substr(prefix.size());
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            // The whole rest must be a port number: "8080/x" stops early, "70000" overflows 16
            // bits and "08080" has a leading zero, so all three end as 0.
            if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0')) port = 0;
        }
        if (port == 0 || !proxy.board_port_of(port)) return true;
    }
    return false;
}

// The 303 sends the browser on to the real page with a GET, already carrying the cookie. Cookies
// are not separated by port, hence the port-specific name; no-store keeps the answer with the key
// out of caches.
ProxyResponse grant_answer(const std::string& target, std::uint16_t local_port, const std::string& key) {
    ProxyResponse r;
    r.status = 303;
    r.headers.emplace_back("Location", target);
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", key_cookie_name(local_port), key));
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// True when the client has closed its side (or the connection broke).
bool client_gone(tcp::socket& socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
}

// An answer made by the proxy itself. As a type of its own it tells handle_proxy_request that the
// board must not be asked.
struct Early {
    ProxyResponse answer;
};

// Reads and checks one request; an early answer when a check fails.
asio::awaitable<std::variant<ProxiedRequest, Early>> read_request(tcp::socket& socket, WebProxy& proxy,
                                                                  std::uint16_t local_port) {
    auto early = [](std::uint16_t status, std::string_view text) { return Early{text_response(status, text)}; };
    // A client that never completes its request must not hold the connection: at the deadline its reads are
    // cancelled. The timer runs on this coroutine's strand, so it never races the socket's own calls.
    auto reading = std::make_shared<bool>(true);
    asio::steady_timer deadline(co_await asio::this_coro::executor, proxy.timings().request_deadline);
    deadline.async_wait([&socket, reading](asio::error_code ec) {
        if (!ec && *reading) socket.cancel(ec);
    });
    // Runs on every way out, so the later work on the board is not under the deadline. Declared
    // after the timer, it is destroyed first and its reference is still valid.
    struct StopDeadline {
        asio::steady_timer& timer;
        std::shared_ptr<bool> reading;
        ~StopDeadline() {
            *reading = false;
            timer.cancel();
        }
    } stop_deadline{deadline, reading};
    // The deadline's cancel shows up as operation_aborted and becomes 408. One deadline covers
    // head and body together.
    const auto read_failed = [&](asio::error_code ec) {
        if (ec == asio::error::operation_aborted) return early(408, "request not complete in time");
        return early(400, ec == asio::error::eof ? std::string("connection closed") : ec.message());
    };
    std::string buffer;
    char chunk[kReadSize];
    ParsedHead head;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) co_return read_failed(ec);
        buffer.append(chunk, n);
        // The parser keeps nothing between calls, so each round parses the buffer from its start.
        // An incomplete head falls through to the size check and the next read.
        auto parsed = parse_request_head(buffer);
        if (auto* done = std::get_if<ParsedHead>(&parsed)) {
            head = std::move(*done);
            break;
        }
        if (auto* err = std::get_if<HeadError>(&parsed)) co_return early(400, "bad request: " + err->text);
        // Checked only while the head is incomplete. A buffer of 65,535 bytes may still grow by
        // one 4,096-byte read, so up to 69,631 bytes can be held.
        if (buffer.size() >= kConfiguratorLimits.request_head) co_return early(431, "request head too large");
    }
    ProxiedRequest request{std::move(head.method), std::move(head.target), std::move(head.headers), {}};

    const std::string* host = first_header(request.headers, "host");
    const std::string host_text = host ? *host : std::string();
    if (host_text != fmt::format("127.0.0.1:{}", local_port) && host_text != fmt::format("localhost:{}", local_port))
        co_return early(421, "unexpected Host");
    if (is_cross_site(proxy, request.headers)) co_return early(403, kCrossSite);
    // A key that reached another user's program (sent to its port by a page) opens nothing for it.
    if (!peer_is_own_user(socket.native_handle())) co_return early(403, kOnlyConfigurator);
    // Comes before the key check because a browser following a grant link has no key cookie yet;
    // this answer is what sets it.
    if (request.path.starts_with(kGrantPrefix)) {
        auto target = proxy.take_grant(local_port, std::string_view(request.path).substr(kGrantPrefix.size()));
        auto key = proxy.key_of(local_port);
        if (!target || !key) co_return early(403, kOnlyConfigurator);
        co_return Early{grant_answer(*target, local_port, *key)};
    }
    if (!carries_key(proxy, local_port, request.headers)) co_return early(403, kOnlyConfigurator);
    // Must follow carries_key, which needs the cookie, and precede the hand-over to the board.
    strip_key_cookie(request.headers);
    // The body below is measured by Content-Length alone, so a chunked one would have no known
    // end. The head parser leaves judging these headers to this function.
    if (has_header(request.headers, "transfer-encoding") || has_header(request.headers, "upgrade"))
        co_return early(501, "chunked bodies and WebSockets cannot be carried over the VYR connection");
    // curl_command writes the path directly behind the port number, so the leading slash is what
    // ends the host part of the URL. The "*" of an OPTIONS request is refused here too.
    if (!request.path.starts_with('/')) co_return early(400, "only origin-form targets are supported");
    auto length = content_length(request.headers);
    if (!length) co_return early(400, "bad Content-Length");
    // Refused on the announced length, before the rest of the body is read.
    if (*length > kConfiguratorLimits.request_body) co_return early(413, fmt::format("request bodies are limited to {} KiB here", kConfiguratorLimits.request_body / 1024));
    // The last read may have brought body bytes along. With a head of 300 bytes, a buffer of 350
    // and a length of 120, 50 are here and 70 remain to be read.
    request.body = buffer.substr(head.length);
    while (request.body.size() < *length) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec == asio::error::eof) co_return early(400, "body cut short");
        if (ec) co_return read_failed(ec);
        request.body.append(chunk, n);
    }
    // Cuts off bytes beyond the announced length; a second request sent on the same connection is
    // not served.
    request.body.resize(*length);
    co_return request;
}

// The browser shares cookies between all ports of a host, so a board cookie with such a name could
// replace a listener's key.
void drop_key_cookie_from_board(ProxyResponse& answer) {
    std::erase_if(answer.headers, [](const auto& h) {
        return common::ascii_iequals(h.first, "set-cookie") && is_key_cookie(cookie_name(h.second));
    });
}

// A failure on the board's side becomes a 502 page for the browser. The error result is left for a
// failed write to the client, which can no longer be told anything.
asio::awaitable<std::expected<void, std::string>> handle_proxy_request(tcp::socket& socket, std::shared_ptr<WebProxy> proxy,
                                                                       std::uint16_t local_port, std::uint16_t board_port) {
    auto read = co_await read_request(socket, *proxy, local_port);
    ProxyResponse answer;
    if (auto* early = std::get_if<Early>(&read)) {
        answer = std::move(early->answer);
    } else {
        ProxiedRequest& request = std::get<ProxiedRequest>(read);
        const auto start = std::chrono::steady_clock::now();
        while (true) {
            // The permit is held for one exchange and given back before the next round, so a long
            // poll lets other requests in between.
            co_await proxy->acquire_permit();
            CommandRunner runner = proxy->runner();
            // board_exchange takes its request by value, and the original is needed for the next
            // round and for the log lines.
            ProxiedRequest attempt = request;
            auto result = co_await board_exchange(std::move(runner), std::move(attempt), board_port);
            proxy->release_permit();
            if (result) {
                answer = std::move(*result);
            } else {
                common::log::warn(kWebProxyLogTarget, "web proxy: {} {} failed: {}", request.method, request.path, result.error());
                answer = text_response(502, fmt::format("The board did not answer on port {}:\n{}", board_port, result.error()));
            }
            // The order matters: client_gone may swallow a byte, so it is asked only when another
            // round is due. The window is tested after an exchange, so the total may exceed it by
            // the length of the last one.
            if (!answer.poll_again || client_gone(socket) ||
                std::chrono::steady_clock::now() - start >= proxy->timings().poll_window)
                break;
        }
        drop_key_cookie_from_board(answer);
        // Absolute links to the board's own address would miss the proxy, so redirects go through
        // the URL rewriting.
        for (auto& [name, value] : answer.headers)
            if (common::ascii_iequals(name, "location")) value = rewrite_configurator_url(proxy, value);
        common::log::debug(kWebProxyLogTarget, "web proxy: :{} {} {} -> {} ({} bytes, {})", board_port, request.method,
                           request.path, answer.status, answer.body.size(),
                           kelvo::duration_text(std::chrono::steady_clock::now() - start));
    }
    // A named local in the coroutine frame, because the buffer only refers to the bytes and they
    // must live until the write ends.
    const std::string wire = write_http_response(answer);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    // Tells the client that the answer is complete. An error here no longer matters and is not
    // looked at.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> proxy_connection(tcp::socket socket, std::shared_ptr<WebProxy> proxy, std::uint16_t local_port,
                                       std::uint16_t board_port) {
    // Owns its proxy: the request's frame (and its reference) may go first, when the runtime stops.
    struct Place {
        std::shared_ptr<WebProxy> proxy;
        // Gives back the place that proxy_accept_loop took before accepting, also when an
        // exception ends the coroutine or its frame is destroyed early.
        ~Place() { proxy->release_connection(); }
    } place{proxy};
    // The socket is passed by reference and stays in this frame, which outlives the awaited call.
    auto done = co_await handle_proxy_request(socket, std::move(proxy), local_port, board_port);
    if (!done) common::log::debug(kWebProxyLogTarget, "web proxy connection: {}", done.error());
}

}  // namespace

// Runs on the acceptor's strand. Only closing the acceptor ends it: a failed accept (descriptors used up, say)
// is logged and tried again after a pause.
asio::awaitable<void> proxy_accept_loop(std::shared_ptr<WebProxy> proxy, std::shared_ptr<tcp::acceptor> acceptor,
                                        std::uint16_t local_port, std::uint16_t board_port) {
    // Holds the last logged failure, so the same error repeating at every retry is logged once; a
    // successful accept clears it.
    asio::error_code last_failure;
    while (true) {
        // Past the cap, further clients wait in the listen backlog.
        co_await proxy->acquire_connection();
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            // No connection came of this round, so the place goes back here; otherwise
            // proxy_connection returns it.
            proxy->release_connection();
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor->is_open()) break;
            if (ec != last_failure)
                common::log::warn(kWebProxyLogTarget, "web proxy: accept on 127.0.0.1:{}: {}", local_port, ec.message());
            last_failure = ec;
            // A failing accept can return at once, so without the pause the loop would spin.
            asio::steady_timer pause(co_await asio::this_coro::executor, proxy->timings().accept_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        last_failure = {};
        // Programs the application starts get none of its connections.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        proxy->listener_used(local_port);
        // Each connection on a strand of its own: its request deadline closes the socket from there.
        asio::co_spawn(asio::make_strand(proxy->executor()), proxy_connection(std::move(socket), proxy, local_port, board_port),
                       asio::detached);
    }
    // Reached only when the acceptor is closed. The board port comes first here, unlike in
    // proxy_connection; both are 16-bit numbers, so the compiler does not notice a swap.
    forget_listener(*proxy, board_port, local_port);
}

}  // namespace session
