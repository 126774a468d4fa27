// The key cookie as a browser holds it: cookies are kept by host and not by port, so a page sends the key
// cookies it has to every local port. The key a listener hands out must open that listener and no other.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "proxy_fixture.hpp"
#include "session/configurator/loopback_peer.hpp"
#include "session/configurator/web_proxy.hpp"

using namespace session;
using namespace proxy_test;

namespace {

// The "name=value" pair of the Set-Cookie header of an answer.
std::string set_cookie_pair(const std::string& answer) {
    const std::string mark = "\r\nSet-Cookie: ";
    auto at = answer.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    return answer.substr(at, answer.find(';', at) - at);
}

// What the listener on `port` hands a window through a one-time address.
std::string cookie_of(WebProxy& proxy, std::uint16_t port) {
    auto target = common::parse_url(fmt::format("http://127.0.0.1:{}/", port)).value();
    std::string url = proxy.grant_url(port, target);
    std::string path = url.substr(url.find("/.qm-proxy/"));
    return set_cookie_pair(http_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port)));
}

std::string get(std::uint16_t port, const std::string& cookies) {
    return status_line(http_exchange(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port,
                                                       cookies)));
}

TEST(ListenerKeys, AKeyOpensOnlyTheListenerThatHandedItOut) {
    Runtime rt;
    FakeBoard board;
    board.answer = [](const std::string&) { return inline_reply("HTTP/1.1 200 OK\r\n\r\nhello"); };
    auto proxy = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner());
    const std::uint16_t one = proxy_listener(proxy, 80).value();
    const std::uint16_t two = proxy_listener(proxy, 8080).value();
    const std::string first = cookie_of(*proxy, one);
    ASSERT_NE(first.find('='), std::string::npos) << first;
    EXPECT_EQ(get(one, first), "HTTP/1.1 200 OK");
    // The first listener's cookie, as a page sends it to another local port, and its key under any other
    // name: none opens the second listener.
    const std::string value = first.substr(first.find('=') + 1);
    for (const std::string& cookies : {first, fmt::format("qm_proxy_key={}", value),
                                       fmt::format("qm_proxy_key_{}={}", two, value)})
        EXPECT_EQ(get(two, cookies), "HTTP/1.1 403 Forbidden") << cookies;
    // A window of the second listener holds both cookies; the browser sends both everywhere.
    const std::string second = cookie_of(*proxy, two);
    EXPECT_NE(second, first);
    EXPECT_EQ(get(two, first + "; " + second), "HTTP/1.1 200 OK");
    EXPECT_EQ(get(one, second + "; " + first), "HTTP/1.1 200 OK");
    // Neither key reaches the board.
    for (const auto& line : board.seen()) {
        EXPECT_EQ(line.find(value), std::string::npos) << line;
        EXPECT_EQ(line.find(second.substr(second.find('=') + 1)), std::string::npos) << line;
    }
}

// Another user's program that got a key (a page sent the cookie to its port) is refused, key or not.
TEST(ListenerKeys, OnlyThisUsersProgramsAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    Runtime rt;
    FakeBoard board;
    board.answer = [](const std::string&) { return inline_reply("HTTP/1.1 200 OK\r\n\r\nhello"); };
    auto proxy = std::make_shared<WebProxy>(rt.io.get_executor(), board.runner());
    const std::uint16_t port = proxy_listener(proxy, 80).value();
    const std::string cookie = cookie_of(*proxy, port);
    const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port, cookie);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {   // system calls only from here on
        char buf[64] = {};
        ssize_t got = 0;
        int s = -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::setuid(65534) == 0 && (s = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
            got = ::recv(s, buf, sizeof buf - 1, MSG_WAITALL);
        if (got > 0) (void)!::write(answer[1], buf, static_cast<size_t>(got));
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string from_child;
    char buf[64];
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) from_child.append(buf, static_cast<size_t>(n));
    ::close(answer[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(status_line(from_child), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(board.seen().empty());
    EXPECT_EQ(status_line(http_exchange(port, request)), "HTTP/1.1 200 OK");
}

// The owner of a connection's client socket, from the kernel's diagnostics and from its table alike.
TEST(ListenerKeys, PeerOwnerFromBothSources) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &n), 0);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {   // system calls only: connect as another user and wait for the parent
        char byte;
        int s = -1;
        if (::setuid(65534) == 0 && (s = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
            ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
            (void)!::read(done[0], &byte, 1);
        ::_exit(0);
    }
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::ifstream in("/proc/net/tcp");
    std::ostringstream table;
    table << in.rdbuf();
    EXPECT_EQ(loopback_peer_uid(conn), std::optional<uid_t>(65534));
    EXPECT_EQ(loopback_peer_uid(conn, table.str()), std::optional<uid_t>(65534));
    EXPECT_FALSE(peer_is_own_user(conn));
    EXPECT_EQ(loopback_peer_uid(conn, "  sl  local_address rem_address\n"), std::nullopt);
    (void)!::write(done[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {conn, listener, done[0], done[1]}) ::close(fd);
}

}  // namespace
