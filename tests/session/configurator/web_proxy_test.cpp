// The proxy over loopback sockets with a scripted board behind a stub runner.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "proxy_fixture.hpp"
#include "session/configurator/web_proxy.hpp"
#include "support/log_capture.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below needs it.
extern char** environ;

using namespace session;
using namespace proxy_test;
using namespace std::chrono_literals;

namespace {

// Waits until nothing listens on `port` any more.
bool refuses_soon(std::uint16_t port) {
    // At most 500 tries 10 ms apart, about 5 seconds. Each try takes a fresh socket, and anything
    // but a refusal, a successful connect included, means waiting on.
    for (int i = 0; i < 500; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        asio::error_code ec;
        s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (ec == asio::error::connection_refused) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each test starts with one proxy and one listener for board port 80, whose local port is L.
// Commands go to the scripted FakeBoard, so a test reads what reached the board from board.seen().
// The proxy is declared after the runtime and the board, so the fixture lets go of it before they
// are destroyed.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        board.answer = [](const std::string&) { return inline_reply("HTTP/1.1 200 OK\r\nX-Board: 1\r\n\r\nhello"); };
        proxy = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner(), timings);
        // Mixed case on purpose: the tests write the name as board.lan and BOARD.lan and expect it
        // to match.
        proxy->set_host("Board.Lan");
        auto port = proxy_listener(proxy, 80);
        ASSERT_TRUE(port) << port.error();
        L = *port;
    }
    std::string host() const { return fmt::format("127.0.0.1:{}", L); }
    std::string key() const { return proxy->key_of(L).value(); }
    // Browsers share cookies between all ports of a host, so the local port is part of the name;
    // otherwise two listeners would overwrite each other's key.
    std::string key_cookie() const { return fmt::format("qm_proxy_key_{}={}", L, key()); }
    // A request with the window's cookie and the given extra header lines.
    std::string with_key(std::string_view method, std::string_view target, std::string_view extra = "") {
        // Each extra line must bring its own CRLF, because the CRLF after it ends the head. A body
        // is simply appended to the result.
        return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n{}\r\n", method, target, host(), key_cookie(), extra);
    }
    std::string send(std::string_view raw) { return http_exchange(L, raw); }

    test_support::LogCapture logs;
    // The short poll window keeps the long-poll tests fast, yet leaves room for many 20 ms board
    // commands.
    ProxyTimings timings{.poll_window = 400ms, .grant_life = 30s};
    Runtime rt;
    FakeBoard board;
    std::shared_ptr<WebProxy> proxy;
    std::uint16_t L = 0;
};

TEST_F(ProxyTest, CarriesARequestToTheBoard) {
    auto answer = send(with_key("GET", "/page?x=1", "Accept: text/html\r\n"));
    // The board sent no Content-Length; the proxy adds it from the 5-byte body and closes the
    // connection after each answer.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-Board: 1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    auto lines = board.seen();
    ASSERT_EQ(lines.size(), 1u);
    // The command runs on the board, so the address names the board's own loopback and port 80,
    // not L.
    EXPECT_NE(lines[0].find(" -H 'Accept: text/html' 'http://127.0.0.1:80/page?x=1'"), std::string::npos) << lines[0];
    EXPECT_EQ(logs.count(fmt::format("web proxy: :80 GET /page?x=1 -> 200 (5 bytes, ")), 1u) << logs.all();
}

TEST_F(ProxyTest, HostMustNameTheListener) {
    const std::string ok[] = {fmt::format("127.0.0.1:{}", L), fmt::format("localhost:{}", L)};
    // The Host header is compared exactly, so LOCALHOST fails here although a URL may spell it
    // that way. The port is required too. The empty entry stands for a request without any Host
    // line.
    const std::string bad[] = {fmt::format("LOCALHOST:{}", L), "127.0.0.1", fmt::format("127.0.0.1:{}", L + 1), ""};
    for (const auto& h : ok) {
        auto a = send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", h, key_cookie()));
        EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK") << h;
    }
    for (const auto& h : bad) {
        std::string head = h.empty() ? "" : "Host: " + h + "\r\n";
        // The cookie is valid, so nothing but the Host can cause the refusal.
        auto a = send(fmt::format("GET / HTTP/1.1\r\n{}Cookie: {}\r\n\r\n", head, key_cookie()));
        EXPECT_EQ(status_line(a), "HTTP/1.1 421 Misdirected Request") << h;
        EXPECT_EQ(body_of(a), "unexpected Host") << h;
    }
    // The two accepted hosts account for both commands; none of the refused requests got as far as
    // the board.
    EXPECT_EQ(board.seen().size(), 2u);
}

TEST_F(ProxyTest, OnlyTheWindowWithTheKeyGetsThrough) {
    // Each cookie_line carries its own CRLF, so the empty one leaves the header out altogether.
    // The value and the full name with the right port must both match: the real key under L + 1 is
    // still refused.
    struct Case {
        const char* name;
        std::string cookie_line;
    } refused[] = {
        {"no cookie", ""},
        {"wrong key", fmt::format("Cookie: qm_proxy_key_{}=00000000000000000000000000000000\r\n", L)},
        {"key under another name", fmt::format("Cookie: other={}\r\n", key())},
        {"key under the name of no listener", fmt::format("Cookie: qm_proxy_key={}\r\n", key())},
        {"key under the name of another port", fmt::format("Cookie: qm_proxy_key_{}={}\r\n", L + 1, key())},
    };
    for (const auto& c : refused) {
        auto a = send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n{}\r\n", host(), c.cookie_line));
        EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << c.name;
        EXPECT_EQ(body_of(a), "this proxy serves only the configurator window") << c.name;
    }
    EXPECT_TRUE(board.seen().empty());
    // The key leaves the Cookie headers; a header holding only the key goes entirely.
    auto a = send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nCookie: a=1; {}; b=2\r\nCookie: {}\r\nCookie: c=3;d=4\r\n\r\n",
                              host(), key_cookie(), key_cookie()));
    // Three Cookie headers go in. "a=1; key; b=2" becomes "a=1; b=2", the second vanishes, and
    // "c=3;d=4" keeps its missing space because it is not rebuilt.
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    auto lines = board.seen();
    ASSERT_EQ(lines.size(), 1u);
    // A header without the key goes on untouched.
    EXPECT_NE(lines[0].find("-H 'Cookie: a=1; b=2' -H 'Cookie: c=3;d=4' 'http"), std::string::npos) << lines[0];
    // The key must stay on this side: neither the board's command line nor the log may contain it.
    EXPECT_EQ(lines[0].find(key()), std::string::npos);
    EXPECT_EQ(logs.all().find(key()), std::string::npos);
}

TEST_F(ProxyTest, OneTimeAddressSetsTheKeyAndRedirects) {
    auto target = common::parse_url(fmt::format("http://127.0.0.1:{}/cfg/index.html?a=1#top", L));
    ASSERT_TRUE(target);
    // The grant address leads a new window, which has no cookie yet, to its page. The fragment
    // stays at its end because a browser never sends it to a server.
    std::string url = proxy->grant_url(L, *target);
    ASSERT_TRUE(url.ends_with("#top")) << url;
    std::string path = url.substr(url.find("/.qm-proxy/"));
    // Cut at the '#', as a browser would do before sending the request.
    path.resize(path.find('#'));
    // No Cookie line here: the token in the path takes its place for this one request.
    auto a = send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host()));
    EXPECT_EQ(status_line(a), "HTTP/1.1 303 See Other");
    // The redirect names the page by path alone, so the browser stays on the same listener and the
    // token leaves the address. The fragment is missing here; browsers carry it over a redirect by
    // themselves.
    EXPECT_NE(a.find("\r\nLocation: /cfg/index.html?a=1\r\n"), std::string::npos) << a;
    // HttpOnly hides the key from page scripts, and SameSite=Strict keeps the browser from sending
    // it with requests that other sites start.
    EXPECT_NE(a.find(fmt::format("\r\nSet-Cookie: qm_proxy_key_{}={}; Path=/; HttpOnly; SameSite=Strict\r\n", L, key())),
              std::string::npos)
        << a;
    // Single use.
    a = send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host()));
    EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden");
    // Unknown tokens get nothing either, and the board is never asked.
    a = send(fmt::format("GET /.qm-proxy/grant/abc HTTP/1.1\r\nHost: {}\r\n\r\n", host()));
    EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(board.seen().empty());
    // "/.qm-proxy/grant/" is 17 characters long, so the rest is the bare token, which must not
    // show up in the log even after use.
    EXPECT_EQ(logs.all().find(path.substr(17)), std::string::npos);
}

// Calls grant_url and take_grant directly, without a listener: a grant is tied to a port number,
// and none has to be open on it.
TEST(ProxyGrant, ExpiresAfterItsLife) {
    Runtime rt(1);
    FakeBoard board;
    auto proxy = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner(), ProxyTimings{.grant_life = 50ms});
    auto target = common::parse_url("http://127.0.0.1:1/x");
    std::string url = proxy->grant_url(1, *target);
    // The target has no fragment, so everything after the last slash is the token.
    std::string token = url.substr(url.rfind('/') + 1);
    // 80 ms is well past the 50 ms life, so the grant is refused even though it was never used.
    std::this_thread::sleep_for(80ms);
    EXPECT_FALSE(proxy->take_grant(1, token));
    url = proxy->grant_url(1, *target);
    // A grant taken in time gives back the path to redirect to, not the full URL.
    EXPECT_EQ(proxy->take_grant(1, url.substr(url.rfind('/') + 1)), "/x");
    // A grant is for the listener it was made on.
    url = proxy->grant_url(1, *target);
    EXPECT_FALSE(proxy->take_grant(2, url.substr(url.rfind('/') + 1)));
}

TEST_F(ProxyTest, CrossSiteRequestsAreRefused) {
    // The second listener is for the allowed list below: pages of one listener may send requests
    // to another listener of the same proxy.
    auto other = proxy_listener(proxy, 8080);
    ASSERT_TRUE(other);
    // The Origin must be exactly that of a listener. The board's own name does not count even with
    // the right port, nor does a trailing slash, which a browser never puts in an Origin. L + 1
    // would leave the port range at 65535, so 1 is used there.
    const std::string refused[] = {
        "Sec-Fetch-Site: cross-site\r\n", "Origin: app://localhost\r\n", "Origin: null\r\n",
        fmt::format("Origin: http://127.0.0.1:{}\r\n", L == 65535 ? 1 : L + 1),
        fmt::format("Origin: http://board.lan:{}\r\n", L), fmt::format("Origin: http://127.0.0.1:{}/\r\n", L),
    };
    for (const auto& h : refused) {
        // These requests carry the right key, which shows that the key alone does not let a
        // cross-site request through.
        auto a = send(with_key("POST", "/x", h));
        EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << h;
        EXPECT_EQ(body_of(a), "cross-site requests are refused") << h;
    }
    // Checked before the key: a cross-site request without the cookie hears about the cross-site rule.
    auto a = send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nOrigin: null\r\n\r\n", host()));
    EXPECT_EQ(body_of(a), "cross-site requests are refused");
    EXPECT_TRUE(board.seen().empty());
    // "none" is what browsers send when the user opens an address directly. The last entry names
    // the other listener, under localhost instead of 127.0.0.1.
    const std::string allowed[] = {
        "Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: same-site\r\n", "Sec-Fetch-Site: none\r\n",
        fmt::format("Origin: http://127.0.0.1:{}\r\n", L), fmt::format("Origin: http://localhost:{}\r\n", *other),
    };
    for (const auto& h : allowed) EXPECT_EQ(status_line(send(with_key("POST", "/x", h))), "HTTP/1.1 200 OK") << h;
}

// Many of these requests break more than one rule, and the status tells which check came first:
// the syntax of the head, then Host, then the key, then the encoding, target and length. Moving a
// check changes what such a request is answered.
TEST_F(ProxyTest, HeadChecksInOrder) {
    struct Case {
        const char* name;
        std::string raw;
        std::string status;
        std::string text;
    };
    const std::string k = key_cookie();
    // For example, the request with "Ho st" has neither a usable Host nor a key, yet the answer is
    // 400, not 421 or 403. The chunked POST without a cookie gets 403, not 501.
    const Case cases[] = {
        {"bad head before Host", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", "400 Bad Request", "bad request: invalid header name"},
        {"control byte in the target", fmt::format("GET /a\tb HTTP/1.1\r\nHost: {}\r\n\r\n", host()), "400 Bad Request",
         "bad request: invalid token"},
        {"65 headers", [&] {
             // Host and H0 to H63 make 65 headers. The cookie is left out, so the 400 also shows
             // that headers are counted before the key is checked.
             std::string s = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", host());
             for (int i = 0; i < 64; ++i) s += fmt::format("H{}: v\r\n", i);
             return s + "\r\n";
         }(),
         "400 Bad Request", "bad request: too many headers"},
        {"Host before the key", "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n", "421 Misdirected Request", "unexpected Host"},
        {"key before Transfer-Encoding", with_key("POST", "/", "").substr(0, 0) +
             fmt::format("POST / HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n", host()),
         "403 Forbidden", "this proxy serves only the configurator window"},
        {"Transfer-Encoding of any value", with_key("POST", "/", "Transfer-Encoding: identity\r\n"), "501 Not Implemented",
         "chunked bodies and WebSockets cannot be carried over the VYR connection"},
        {"Upgrade of any value", with_key("GET", "/", "Upgrade: x\r\n"), "501 Not Implemented",
         "chunked bodies and WebSockets cannot be carried over the VYR connection"},
        {"absolute-form target", with_key("GET", fmt::format("http://{}/", host())), "400 Bad Request",
         "only origin-form targets are supported"},
        {"authority-form target", with_key("GET", host()), "400 Bad Request", "only origin-form targets are supported"},
        {"unreadable length", with_key("POST", "/", "Content-Length: 1x\r\n"), "400 Bad Request", "bad Content-Length"},
        {"length above 64 KiB", with_key("POST", "/", "Content-Length: 65537\r\n"), "413 Payload Too Large",
         "request bodies are limited to 64 KiB here"},
        {"client closes mid-head", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", host()), "400 Bad Request", "connection closed"},
        {"client closes mid-body", with_key("POST", "/", "Content-Length: 10\r\n") + "abc", "400 Bad Request", "body cut short"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address_v4("127.0.0.1"), L});
        asio::write(s, asio::buffer(c.raw));
        // Closing just the sending side tells the proxy that no more bytes will come while the
        // answer can still be read. The two cases cut short in the head and in the body depend on
        // it.
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
        std::string out;
        asio::error_code ec;
        // The read runs until the proxy closes the connection; the error code takes that end of
        // file, which would otherwise be thrown.
        asio::read(s, asio::dynamic_buffer(out), ec);
        EXPECT_EQ(status_line(out), "HTTP/1.1 " + c.status) << c.name;
        EXPECT_EQ(body_of(out), c.text) << c.name;
        EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    }
    // None of the requests ran a command on the board, and refusals write no "web proxy:" line of
    // their own.
    EXPECT_TRUE(board.seen().empty());
    EXPECT_EQ(logs.count("web proxy:"), 1u) << logs.all();  // the INFO line of the listener only
}

TEST_F(ProxyTest, HeadSplitOverReadsAndTheHeadLimit) {
    // Split in small pieces with pauses.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), L});
    // "+4" is read as 4, so the body is "abcd" and the bytes of "EXTRA" after it are dropped.
    std::string raw = with_key("POST", "/p", "Content-Length: +4\r\n") + "abcdEXTRA";
    // Pieces of 7 bytes cut through header names, the cookie and the body, so the proxy has to
    // collect the head over many reads. The last piece may be shorter.
    for (size_t i = 0; i < raw.size(); i += 7) {
        asio::write(s, asio::buffer(raw.substr(i, 7)));
        std::this_thread::sleep_for(1ms);
    }
    std::string out;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK");
    auto lines = board.seen();
    ASSERT_EQ(lines.size(), 1u);
    // The body travels inside the command line as base64, here YWJjZA==, which is "abcd" without
    // EXTRA.
    EXPECT_NE(lines[0].find("printf %s '" + common::base64_encode("abcd") + "'"), std::string::npos) << lines[0];

    // The head has no final blank line, so the 431 comes from its size and not from any check of a
    // finished request.
    std::string big = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX: {}", host(), std::string(70000, 'a'));
    EXPECT_EQ(status_line(send(big)), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(ProxyTest, BodyOfExactly64KiB) {
    // 65536 is the largest length accepted; HeadChecksInOrder shows 65537 refused. In base64 the
    // body grows to 87384 characters, all of them in one command line.
    std::string body(65536, 'z');
    auto a = send(with_key("PUT", "/f", "Content-Length: 65536\r\n") + body);
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    auto lines = board.seen();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(common::base64_encode(body)), std::string::npos);
}

TEST_F(ProxyTest, ExchangesRunOneAtATime) {
    // The slow board gives the second request time to arrive while the first is still running;
    // without the delay the two might miss each other and the test would prove nothing.
    board.delay = 100ms;
    auto f1 = std::async(std::launch::async, [&] { return send(with_key("GET", "/one")); });
    auto f2 = std::async(std::launch::async, [&] { return send(with_key("GET", "/two")); });
    EXPECT_EQ(status_line(f1.get()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(f2.get()), "HTTP/1.1 200 OK");
    EXPECT_EQ(board.seen().size(), 2u);
    // Both requests were served, but never two commands at once: the second waits its turn and is
    // not refused.
    EXPECT_EQ(board.most.load(), 1);
}

TEST_F(ProxyTest, LongPollRepeatsUntilTheWindowEnds) {
    board.delay = 20ms;
    // 28 is curl's exit code for a transfer that timed out. For a long poll that means no news
    // yet, so the proxy asks again and does not report a failure.
    board.answer = [](const std::string&) { return inline_reply("", 28); };
    auto start = std::chrono::steady_clock::now();
    auto a = send(with_key("GET", "/_blazor?id=1"));
    auto took = std::chrono::steady_clock::now() - start;
    // When the window ends without news the client gets an empty 200, not an error.
    EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_GE(took, timings.poll_window);
    auto n = board.seen().size();
    // 400 ms at 20 ms each would allow about 20 repetitions; asking for 5 leaves room for a slow
    // machine.
    EXPECT_GE(n, 5u);
    // Each command is limited to one second, so a single poll cannot hold up the other exchanges
    // for long.
    for (const auto& line : board.seen()) EXPECT_NE(line.find("--max-time 1 "), std::string::npos);
    // Every repetition is an exchange of its own, with its own files.
    EXPECT_NE(board.seen()[0].substr(board.seen()[0].find("/tmp/"), 40), board.seen()[1].substr(board.seen()[1].find("/tmp/"), 40));
}

TEST_F(ProxyTest, LongPollStopsWhenTheClientLeaves) {
    board.delay = 20ms;
    board.answer = [](const std::string&) { return inline_reply("", 28); };
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address_v4("127.0.0.1"), L});
        asio::write(s, asio::buffer(with_key("GET", "/_blazor")));
        // Long enough for a few repetitions, and well short of the 400 ms window.
        std::this_thread::sleep_for(100ms);
    }  // closed
    // A command may still be running when the client leaves; this pause lets it finish before the
    // count is taken.
    std::this_thread::sleep_for(100ms);
    auto n = board.seen().size();
    std::this_thread::sleep_for(200ms);
    // The window would still be open for most of this wait, so an unchanged count means the
    // client's leaving ended the poll.
    EXPECT_EQ(board.seen().size(), n);
    // About 5 commands fit into the 100 ms before the client left; the rest is allowance for those
    // under way.
    EXPECT_LE(n, 8u);
}

TEST_F(ProxyTest, BoardAnswerIsRewrittenForTheClient) {
    board.answer = [this](const std::string&) {
        // Each header tests one rule. A Location on the board moves to a local listener, while
        // Content-Location stays as it is. Cookies named like the key, with or without the port,
        // are dropped so that the board cannot replace it. Secure is removed because the window
        // speaks plain HTTP. The board's Transfer-Encoding and Connection lines go, as the proxy
        // frames the answer itself.
        return inline_reply(
            "HTTP/1.1 302 Found\r\nLocation: http://BOARD.lan:8080/next?q=1#f\r\nContent-Location: http://board.lan/\r\n"
            "Set-Cookie: qm_proxy_key=evil; Path=/\r\nSet-Cookie: s=1; Secure\r\nTransfer-Encoding: chunked\r\n" +
            fmt::format("Set-Cookie: qm_proxy_key_{}=evil\r\n", L) +
            "Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc");
    };
    auto a = send(with_key("GET", "/"));
    // The test never asked for a listener on 8080: rewriting the redirect opened it.
    auto local = proxy->local_port_of(8080);
    ASSERT_TRUE(local);
    EXPECT_EQ(a, fmt::format("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/next?q=1#f\r\n"
                             "Content-Location: http://board.lan/\r\nSet-Cookie: s=1\r\nContent-Length: 3\r\n"
                             "Connection: close\r\n\r\nabc",
                             *local));
    // A relative Location already leads back to the same listener, so it passes unchanged, as does
    // the lower-case spelling of the header name.
    board.answer = [](const std::string&) { return inline_reply("HTTP/1.1 301 Moved\r\nlocation: /rel?x\r\n\r\n"); };
    EXPECT_NE(send(with_key("GET", "/")).find("\r\nlocation: /rel?x\r\n"), std::string::npos);
}

TEST_F(ProxyTest, BoardFailureIsA502) {
    board.answer = [](const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("not connected to an VYR server"));
    };
    auto a = send(with_key("GET", "/x"));
    EXPECT_EQ(status_line(a), "HTTP/1.1 502 Bad Gateway");
    // The runner's own error text is passed on after the port, so the user sees the cause in the
    // window; the log line carries the same text.
    EXPECT_EQ(body_of(a), "The board did not answer on port 80:\nnot connected to an VYR server");
    EXPECT_EQ(logs.count("WARN  quorvel_manager_lib::vyr::web_proxy] web proxy: GET /x failed: not connected to an VYR server"), 1u)
        << logs.all();
}

TEST_F(ProxyTest, MethodsTheBoardDoesNotTakeAre502) {
    // Methods are case-sensitive, so "get" is refused like an unknown one.
    for (std::string m : {"get", "CONNECT", "PROPFIND", "FOO"}) {
        auto a = send(with_key(m, "/x"));
        EXPECT_EQ(status_line(a), "HTTP/1.1 502 Bad Gateway") << m;
        EXPECT_EQ(body_of(a), "The board did not answer on port 80:\nmethod " + m + " is not supported") << m;
    }
    // The method is checked before anything runs, so the 502 comes without a command on the board.
    EXPECT_TRUE(board.seen().empty());
    EXPECT_EQ(logs.count("WARN  quorvel_manager_lib::vyr::web_proxy] web proxy: get /x failed: method get is not supported"), 1u)
        << logs.all();
}

TEST_F(ProxyTest, HeadAnswerKeepsTheBoardLength) {
    // An answer to HEAD has no body, but its Content-Length tells the size a GET would have.
    // Counting the bytes as for other answers would turn 1234 into 0.
    board.answer = [](const std::string&) { return inline_reply("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"); };
    auto a = send(with_key("HEAD", "/big"));
    EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: close\r\n\r\n");
    // With -I curl sends HEAD and does not wait for a body.
    EXPECT_NE(board.seen()[0].find(" -I "), std::string::npos);
}

TEST_F(ProxyTest, ListenersPerBoardPort) {
    // Asking for the same board port again gives the same listener, and the log shows that it was
    // opened once.
    EXPECT_EQ(proxy_listener(proxy, 80), L);
    EXPECT_EQ(logs.count("web proxy: board port 80 on 127.0.0.1:"), 1u);
    // 9001 to 9015 and port 80 make 16 listeners, the most a proxy keeps open.
    for (std::uint16_t p = 1; p < 16; ++p) ASSERT_TRUE(proxy_listener(proxy, static_cast<std::uint16_t>(9000 + p)));
    // At the limit a known port is still found; no other listener has to close for it.
    EXPECT_EQ(proxy_listener(proxy, 9001).value(), proxy->local_port_of(9001).value());
}

// Ports the board names (each redirect opens a listener) never crowd out the ones windows show: when all are
// taken, the listener used longest ago that no window holds is closed.
TEST_F(ProxyTest, UnusedListenersMakeRoomLeastRecentlyUsedFirst) {
    // The pin marks the listener as held by a window, so it survives below although it is the
    // first one opened.
    ListenerPin window(proxy, L);   // a window on board port 80, opened first
    // Fills the remaining 15 places, so each further port needs one to be closed.
    for (std::uint16_t p = 1; p < 16; ++p) ASSERT_TRUE(proxy_listener(proxy, static_cast<std::uint16_t>(9000 + p)));
    ASSERT_TRUE(proxy_listener(proxy, 9001));   // used again: now the most recent
    // Read now, since the lookup finds nothing once the listener is closed.
    const std::uint16_t evicted = proxy->local_port_of(9002).value();
    // Redirects to 20 more ports: each is served, each time by closing the oldest unheld listener.
    for (std::uint16_t p = 0; p < 20; ++p) {
        // The 20 new ports share the 15 places that no window holds. They push out all of 9001 to
        // 9015 and then their own first five, which leaves 80 and 9105 to 9119.
        auto url = rewrite_configurator_url(proxy, fmt::format("http://board.lan:{}/x", 9100 + p));
        EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    }
    EXPECT_EQ(proxy->local_port_of(80), L);
    EXPECT_FALSE(proxy->local_port_of(9002));
    EXPECT_EQ(logs.count("web proxy: closing board port 9002 on 127.0.0.1:"), 1u) << logs.all();
    EXPECT_EQ(status_line(send(with_key("GET", "/"))), "HTTP/1.1 200 OK");
    // The closed listener takes no more connections.
    EXPECT_TRUE(refuses_soon(evicted));

    // A window holds the port it shows last as well; when windows hold all 16, a new port is refused.
    window.loaded(proxy->local_port_of(9119).value());
    std::vector<std::unique_ptr<ListenerPin>> windows;
    // The first pin holds 80 and 9119, so 14 more pins on 9200 to 9213 bring the held listeners to
    // 16.
    for (std::uint16_t p = 0; p < 14; ++p)
        windows.push_back(std::make_unique<ListenerPin>(proxy, proxy_listener(proxy, static_cast<std::uint16_t>(9200 + p)).value()));
    // 9119 was older than the ports opened after it, so without the hold it would have had to make
    // room.
    EXPECT_TRUE(proxy->local_port_of(9119));
    auto refused_port = proxy_listener(proxy, 9999);
    ASSERT_FALSE(refused_port);
    EXPECT_EQ(refused_port.error(), "web proxy: too many board ports (16)");
    // A closed window lets its listener go.
    windows.pop_back();
    // The pin dropped last was the one on 9213. It is now the one listener without a window, so it
    // is closed to let 9999 in.
    EXPECT_TRUE(proxy_listener(proxy, 9999));
    EXPECT_FALSE(proxy->local_port_of(9213));
}

// The proxy of a server session that has ended: every listener closes, none opens again, and the next
// session's proxy gets other local ports (other origins) for the same board ports.
TEST_F(ProxyTest, RetiredProxyClosesItsListenersForGood) {
    const std::uint16_t L8080 = proxy_listener(proxy, 8080).value();
    // A program started while the listeners are open (a browser through the system opener, say) keeps none
    // of them open.
    pid_t child = 0;
    // The argument array takes char pointers that are not const, so the words are held in arrays,
    // not in string literals.
    char sleep_arg[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep_arg, seconds, nullptr};
    // A child inherits every descriptor not marked close-on-exec. An inherited listening socket
    // would keep its port open for as long as sleep runs.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    proxy->retire();
    EXPECT_TRUE(proxy->retired());
    // Checked while the child is still alive; once it is killed, an inherited socket would be gone
    // and the check would prove nothing.
    EXPECT_TRUE(refuses_soon(L));
    EXPECT_TRUE(refuses_soon(L8080));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto again = proxy_listener(proxy, 80);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "web proxy: the server session has changed");
    // With no listener to be had, the URL comes back unchanged, not as an address that nobody
    // serves.
    EXPECT_EQ(rewrite_configurator_url(proxy, "http://board.lan/x"), "http://board.lan/x");
    // The list still names both ports after they are closed.
    EXPECT_EQ(proxy->local_ports(), (std::vector<std::uint16_t>{L, L8080}));
    EXPECT_EQ(logs.count("web proxy: the server session changed; closing 2 listener(s)"), 1u) << logs.all();

    // Ports once handed out are never handed out again, by any proxy of the process.
    std::set<std::uint16_t> seen{L, L8080};
    // Each round retires its proxy, which frees its ports for the kernel to hand out again. The
    // proxies must therefore remember used ports between them: 8 rounds of two add 16 to the first
    // two, and a repeat makes insert report false.
    for (int session = 0; session < 8; ++session) {
        auto next = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner(), timings);
        for (std::uint16_t board_port : {80, 8080}) {
            const std::uint16_t local = proxy_listener(next, board_port).value();
            EXPECT_TRUE(seen.insert(local).second) << local;
        }
        next->retire();
    }
}

// A client that never completes its request is answered 408 and closed at the deadline.
TEST_F(ProxyTest, RequestNotCompleteInTimeIsClosed) {
    auto quick = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner(), ProxyTimings{.request_deadline = 200ms});
    const std::uint16_t port = proxy_listener(quick, 80).value();
    const std::string host_line =
        fmt::format("Host: 127.0.0.1:{}\r\nCookie: qm_proxy_key_{}={}\r\n", port, port, quick->key_of(port).value());
    // The first request stops inside the head, the second inside the body with 3 of 10 bytes sent.
    // The second needs a valid Host and key, or it would be refused before the proxy waits for the
    // body.
    for (const std::string& partial : {std::string("GET / HTTP/1.1\r\n"),
                                      "PUT /f HTTP/1.1\r\n" + host_line + "Content-Length: 10\r\n\r\nabc"}) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval guard{20, 0};   // a proxy without the deadline fails the test instead of hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Before the connection: the proxy's deadline may start at its accept, before connect returns here.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
        std::string out;
        char buf[4096];
        // recv gives 0 once the proxy closes and -1 if the 20-second guard runs out; both end the
        // loop.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_EQ(status_line(out), "HTTP/1.1 408 Request Timeout") << partial;
        // The answer must not come early either: an immediate 408 would pass the status check
        // alone.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    }
    EXPECT_TRUE(board.seen().empty());
}

// Past the cap, clients wait in the backlog and are served as places free up.
TEST_F(ProxyTest, ConnectionsAreCapped) {
    auto capped = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner(), ProxyTimings{.max_connections = 2});
    const std::uint16_t port = proxy_listener(capped, 80).value();
    asio::io_context io;
    const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    asio::ip::tcp::socket idle1(io), idle2(io), third(io);
    // Two clients that send nothing take both places; an open connection counts even without a
    // request.
    idle1.connect(at);
    idle2.connect(at);
    // This succeeds despite the cap, because the kernel completes the connection in the backlog
    // before the proxy accepts it. The request written next waits there too.
    third.connect(at);
    asio::write(third, asio::buffer(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: qm_proxy_key_{}={}\r\n\r\n",
                                                port, port, capped->key_of(port).value())));
    pollfd p{third.native_handle(), POLLIN, 0};
    // poll returns 0 when nothing became readable within 300 ms, so the third client has been
    // neither answered nor closed.
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "served past the cap";
    // Frees one place, after which the proxy can accept the waiting client.
    idle1.close();
    std::string out;
    asio::error_code ec;
    asio::read(third, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK");
}

// Descriptors used up: accepting fails, is logged once and tried again; the listener lives on.
TEST_F(ProxyTest, AcceptFailureIsRetried) {
    // One whole request first, while descriptors are plenty: the sanitizers' runtime opens files and pipes
    // the first time it checks a type, and must not meet the exhausted table for that.
    ASSERT_EQ(status_line(send(with_key("GET", "/"))), "HTTP/1.1 200 OK");
    // Opened before the limit drops, since no socket could be created afterwards.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The new limit has to lie above every descriptor in use, so the highest number is looked up
    // first.
    int highest = client;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    // The limit is one more than the highest number allowed: with 20 as the highest in use it
    // becomes 24, and descriptors up to 23 may exist.
    rlimit low{static_cast<rlim_t>(highest + 4), old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Copies fill the gaps below the limit as well, until dup fails and no number is left in the
    // whole process.
    for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(L);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting uses the descriptor that client already has, and the kernel completes it in the
    // backlog. It is the proxy's accept that needs a new one and fails.
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const std::string warning = fmt::format("WARN  quorvel_manager_lib::vyr::web_proxy] web proxy: accept on 127.0.0.1:{}: ", L);
    // Waits up to 10 seconds for the first warning to appear.
    for (int i = 0; i < 1000 && logs.count(warning) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);   // a few more tries while descriptors are still short
    // Descriptors and limit are restored before the next assertion; a failure returns from the
    // test at once and would leave later tests with a full table.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(logs.count(warning + "Too many open files"), 1u) << logs.all();
    const std::string request = with_key("GET", "/");
    // This is the connection made during the shortage: it stayed in the backlog and is served now,
    // without connecting again.
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    timeval guard{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(client);
    EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK");
    EXPECT_EQ(proxy->local_port_of(80), L);
}

// Covers both halves of URL handling: configurator_url_rule sorts a URL into a kind, and
// rewrite_configurator_url turns board URLs into local ones, opening a listener where needed.
TEST(ProxyUrls, RuleAndRewriting) {
    Runtime rt(1);
    FakeBoard board;
    auto proxy = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner());
    proxy->set_host("Board.Lan");
    auto local80 = proxy_listener(proxy, 80);
    ASSERT_TRUE(local80);
    struct Case {
        std::string url;
        UrlDecision decision;
    };
    // The flag in BoardUrl is true when the URL already points at one of the proxy's listeners,
    // and the port is then the board port behind it. A loopback address with another port means
    // that port on the board. Without a port the scheme decides, 80 or 443. The host must match as
    // a whole, so board.lan.evil is foreign.
    const Case cases[] = {
        {"about:blank", NotWeb{}},
        {"data:text/html,x", NotWeb{}},
        {"ftp://board.lan/", NotWeb{}},
        {"blob:http://127.0.0.1/x", NotWeb{}},
        {"https://example.com/", Foreign{}},
        {"http://board.lan.evil/", Foreign{}},
        {"http:///nohost", Foreign{}},
        {"http://board.lan/", BoardUrl{80, false}},
        {"HTTPS://BOARD.LAN/x", BoardUrl{443, false}},
        {"http://board.lan:8443/", BoardUrl{8443, false}},
        {"http://localhost:8080/a", BoardUrl{8080, false}},
        {"http://LocalHost:8082/a", BoardUrl{8082, false}},
        {fmt::format("http://LOCALHOST:{}/x", *local80), BoardUrl{80, true}},
        {"http://[::1]:81/", BoardUrl{81, false}},
        {fmt::format("http://127.0.0.1:{}/x", *local80), BoardUrl{80, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(configurator_url_rule(*proxy, c.url), c.decision) << c.url;

    const std::string L80 = fmt::format("http://127.0.0.1:{}", *local80);
    EXPECT_EQ(rewrite_configurator_url(proxy, "/relative?x#y"), "/relative?x#y");
    EXPECT_EQ(rewrite_configurator_url(proxy, "https://example.com/a"), "https://example.com/a");
    EXPECT_EQ(rewrite_configurator_url(proxy, "http://board.lan/a/b?c=1#d"), L80 + "/a/b?c=1#d");
    // A URL that is already local stays as it is, so rewriting twice does no harm.
    EXPECT_EQ(rewrite_configurator_url(proxy, L80 + "/z"), L80 + "/z");
    EXPECT_FALSE(proxy->local_port_of(8081));
    auto r = rewrite_configurator_url(proxy, "http://localhost:8081/q");
    // Rewriting opened the listener; there was none for 8081 just before.
    ASSERT_TRUE(proxy->local_port_of(8081));
    EXPECT_EQ(r, fmt::format("http://127.0.0.1:{}/q", *proxy->local_port_of(8081)));

    auto url = common::parse_url("http://h:5/p/a%20b?x=1&y#frag");
    ASSERT_TRUE(url);
    // Scheme, host and port are replaced, while the rest is kept as written: %20 is not decoded,
    // and query and fragment stay.
    EXPECT_EQ(local_proxy_url(4000, *url), "http://127.0.0.1:4000/p/a%20b?x=1&y#frag");
    // A URL without a path gets "/".
    EXPECT_EQ(local_proxy_url(4000, *common::parse_url("http://h")), "http://127.0.0.1:4000/");
}

}  // namespace
