// Fakes for the discovery tests inside the private network namespace: UDP responders on their own
// 127.0.0.x, a watcher of broadcast probes, small HTTP servers and TCP listeners.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netns {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Why the namespace could not be made; empty inside it.
std::string& unavailable_reason();

class NetnsTest : public testing::Test {
protected:
    void SetUp() override {
        if (!unavailable_reason().empty()) GTEST_SKIP() << "discovery socket tests skipped: " << unavailable_reason();
    }
};

inline in_addr addr(const std::string& ip) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    return a;
}

enum class Reuse { none, address, address_and_port };

inline int bound_socket(int type, const std::string& ip, uint16_t port, Reuse reuse) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse != Reuse::none) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse == Reuse::address_and_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr(ip);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "bind " << ip << ":" << port << ": " << strerror(errno);
    }
    return fd;
}

// Runs `poll_once` on a thread until stopped.
class Looper {
public:
    ~Looper() { stop(); }
    void start(std::function<void()> poll_once) {
        thread_ = std::thread([this, f = std::move(poll_once)] {
            while (!stop_) f();
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::string wait_datagram(int fd, sockaddr_in& from, int timeout_ms = 20) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    char buf[4096];
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return n > 0 ? std::string(buf, n) : std::string();
}

// A server on its own address: answers the multicast probe (group listener on 226.0.0.1:17000) and
// unicast probes on ip:17001, from ip:17001, after `delay`. With `decoy_from`, each reply is preceded by a
// datagram from that other address of ours (to test the sender check).
class UdpResponder {
public:
    UdpResponder(std::string ip, std::string reply, std::chrono::milliseconds delay = 0ms, int copies = 1,
                 bool in_group = true, std::string decoy_from = {})
        : decoy_from_(std::move(decoy_from)), ip_(std::move(ip)), reply_(std::move(reply)), delay_(delay),
          copies_(copies) {
        unicast_ = bound_socket(SOCK_DGRAM, ip_, 17001, Reuse::address);
        // Out of the group it answers unicast probes only (a server the LAN search cannot reach). Address reuse
        // alone: in the program's port-reuse group the kernel would hand this socket part of the replies
        // meant for the program, even though it is bound to the group's address.
        group_ = bound_socket(SOCK_DGRAM, in_group ? "226.0.0.1" : ip_, in_group ? 17000 : 0, Reuse::address);
        ip_mreq m{addr("226.0.0.1"), addr("0.0.0.0")};
        if (in_group && setsockopt(group_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) ADD_FAILURE() << "join";
        loop_.start([this] { poll_once(); });
    }
    ~UdpResponder() {
        loop_.stop();
        close(unicast_);
        close(group_);
    }
    int multicast_probes() const { return multicast_probes_; }
    int unicast_probes() const { return unicast_probes_; }
    // When the first reply went out (the clock's start when none did).
    Clock::time_point first_reply() const { return Clock::time_point(Clock::duration(first_reply_.load())); }

private:
    void poll_once() {
        for (int fd : {group_, unicast_}) {
            sockaddr_in from{};
            std::string got = wait_datagram(fd, from, 10);
            if (got != "vyr-wa-doko-desu-ka") continue;
            ++(fd == group_ ? multicast_probes_ : unicast_probes_);
            std::this_thread::sleep_for(delay_);
            if (!decoy_from_.empty()) {
                int d = bound_socket(SOCK_DGRAM, decoy_from_, 0, Reuse::none);
                std::string decoy = "vyr-kore-wa-desu|Decoy|D|decoy";
                sendto(d, decoy.data(), decoy.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                close(d);
            }
            int64_t never = 0;
            first_reply_.compare_exchange_strong(never, Clock::now().time_since_epoch().count());
            for (int i = 0; i < copies_; ++i)
                sendto(unicast_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    // Set before the thread starts and only read by it.
    const std::string decoy_from_;
    std::string ip_, reply_;
    std::chrono::milliseconds delay_;
    int copies_;
    int unicast_ = -1, group_ = -1;
    std::atomic<int> multicast_probes_{0}, unicast_probes_{0};
    std::atomic<int64_t> first_reply_{0};
    Looper loop_;
};

// Records when broadcast probes arrive on port 17001; replies from `reply_from` (50 ms later) when set.
class BroadcastWatcher {
public:
    explicit BroadcastWatcher(std::string reply_from = {}, std::string reply = {}) : reply_(std::move(reply)) {
        fd_ = bound_socket(SOCK_DGRAM, "255.255.255.255", 17001, Reuse::address);
        if (!reply_from.empty()) reply_fd_ = bound_socket(SOCK_DGRAM, reply_from, 0, Reuse::none);
        loop_.start([this] {
            sockaddr_in from{};
            if (wait_datagram(fd_, from) != "vyr-wa-doko-desu-ka") return;
            {
                std::lock_guard lock(mutex_);
                times_.push_back(Clock::now());
            }
            if (reply_fd_ < 0) return;
            std::this_thread::sleep_for(50ms);   // after any multicast reply to the same probe round
            sendto(reply_fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        });
    }
    ~BroadcastWatcher() {
        loop_.stop();
        close(fd_);
        if (reply_fd_ >= 0) close(reply_fd_);
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    int fd_ = -1, reply_fd_ = -1;
    std::string reply_;
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    Looper loop_;
};

// A TCP port that accepts connections (the kernel completes them from the backlog; nothing is read).
class TcpListener {
public:
    TcpListener(const std::string& ip, uint16_t port) {
        fd_ = bound_socket(SOCK_STREAM, ip, port, Reuse::address);
        listen(fd_, 256);
    }
    ~TcpListener() { close(fd_); }

private:
    int fd_ = -1;
};

struct HttpAnswer {
    HttpAnswer(int status = 200, std::string body = {}, std::string headers = {}, std::chrono::milliseconds delay = 0ms)
        : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}
    int status;
    std::string body;
    std::string headers;   // extra header lines, each ending in \r\n
    std::chrono::milliseconds delay;
};

// A one-request-per-connection HTTP server; `handler` gets the request target.
class HttpServer {
public:
    HttpServer(const std::string& ip, uint16_t port, std::function<HttpAnswer(const std::string&)> handler)
        : handler_(std::move(handler)) {
        fd_ = bound_socket(SOCK_STREAM, ip, port, Reuse::address);
        listen(fd_, 256);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        loop_.start([this] { accept_once(); });
    }
    ~HttpServer() {
        loop_.stop();
        for (auto& t : workers_) t.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void accept_once() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++requests_;
        workers_.emplace_back([this, c] { serve(c); });
    }
    void serve(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, n);
        }
        size_t sp = head.find(' ');
        std::string target = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        HttpAnswer a = handler_(target);
        std::this_thread::sleep_for(a.delay);
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                          std::to_string(a.body.size()) + "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body;
        for (size_t off = 0; off < out.size();) {
            ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += n;
        }
        close(c);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::function<HttpAnswer(const std::string&)> handler_;
    std::atomic<int> requests_{0};
    std::vector<std::thread> workers_;
    Looper loop_;
};

}  // namespace netns
