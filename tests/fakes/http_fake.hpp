// A loopback HTTP/1.1 server for tests and benchmarks, one connection per request (Connection: close).
// Paths:
//   /len/N           N bytes with Content-Length          /nolen/N     N bytes, no length (ends at close)
//   /short/N         declares N, sends N/2 and closes     /empty       Content-Length: 0
//   /cutchunked/N    chunked: one chunk of N bytes, then closes without the last chunk
//   /empty-nolen     no length, no bytes                  /status/C    status C with the body "status C"
//   /slow/N/MS       N bytes, then silence for MS ms, then N more (with a declared length of 2N)
//   /drip/N/MS       N bytes one at a time, MS ms apart, no length
//   /slowhead/N/MS   a head of N padding lines, MS ms apart, then 10 bytes with their length
//   /redirect/P      302 to /P                            /redirect-ftp 302 to ftp://127.0.0.1:1/x
//   /echo            the request line, headers and body as text/plain
//   /latin1          "caf\xE9" with charset=iso-8859-1    /files/NAME  a file of the served folder (404 if none)
//   /slowfiles/NAME  the same, 64 KiB every 20 ms
//   /attachment/NAME "FROM-SERVER" as an attachment named NAME
// Every request line is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A listening socket on 127.0.0.1 and a free port; the port is written to `port`.
inline int loopback_listener(int backlog, uint16_t& port) {
    // Close-on-exec keeps programs started by a test from inheriting the socket and holding the
    // port open after the fake is gone.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname below finds out
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A server that takes connections into its backlog and never answers.
class SilentListener {
public:
    // port_ must stay declared before fd_. Members are initialised in declaration order, so the
    // other way round its "= 0" would overwrite the port the call has just stored.
    SilentListener() : fd_(loopback_listener(4, port_)) {}
    ~SilentListener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    uint16_t port_ = 0;
    int fd_;
};

// One thread accepts connections and starts a worker thread for each. mutex_ guards the workers
// and the recorded request lines; stop_ is atomic, so waiting workers can poll it without the
// lock.
class HttpFake {
public:
    explicit HttpFake(std::filesystem::path folder = {}) : folder_(std::move(folder)) {
        // The socket listens before the thread starts, so port() is valid and clients can connect
        // as soon as the constructor returns.
        fd_ = loopback_listener(64, port_);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~HttpFake() {
        // Set before the shutdown wakes accept4, because accept_loop tells the end of the server
        // from a passing error by this flag.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Once this thread has ended, no new worker can be added to the list walked below.
        accept_thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) t.join();
    }
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy, since workers may append while the caller looks at it.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            // Close-on-exec matters here too: a child process holding the connection would keep it
            // open after the worker closes it, and a client reading a body without a length would
            // never see its end.
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            // serve() can return from many places; closing here covers them all, and this close is
            // what ends the bodies sent without a length.
            workers_.emplace_back([this, c] { serve(c); ::close(c); });
        }
    }

    // send may take only part of the data, so it is repeated until none is left. False means the
    // client is gone; MSG_NOSIGNAL turns that into an error instead of a SIGPIPE.
    static bool send_all(int c, std::string_view d) {
        while (!d.empty()) {
            ssize_t n = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            d.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends from one 1 MiB block, so a huge N costs no more memory. 2500000 bytes go out as two
    // blocks of 1048576 and a last one of 402848.
    static void send_pattern(int c, uint64_t n) {
        std::string block(1 << 20, 'x');
        while (n > 0) {
            uint64_t k = std::min<uint64_t>(n, block.size());
            if (!send_all(c, std::string_view(block).substr(0, k))) return;
            n -= k;
        }
    }
    // `extra` must be whole header lines, each with its own CRLF, because the CRLF added here is
    // the blank line that ends the head.
    static std::string head(int status, const std::string& extra) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra + "\r\n";
    }

    // Reads one request, records it and answers by the first path prefix that matches. The slash
    // at the end of a prefix keeps /slow/ apart from /slowhead/ and /slowfiles/.
    void serve(int c) {
        std::string req;
        char buf[65536];
        std::size_t end;
        // The head may come in several pieces, so the search covers all that was received.
        // Afterwards `end` is where the blank line's CRLF pair starts.
        while ((end = req.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        std::string line = req.substr(0, req.find("\r\n"));
        std::size_t want = 0;
        auto cl = req.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The test against `end` keeps the same text
        // inside a body from being taken for the header.
        if (cl != std::string::npos && cl < end) want = std::stoul(req.substr(cl + 16));
        // The 4 is the CRLF pair after the head: with end = 100 and a body of 20 the request is
        // complete at 124 bytes. If the client stops early, what has come is answered.
        while (req.size() < end + 4 + want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        {
            // Recorded before any byte of the answer, so a client that has its response finds its
            // request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
        }
        bool is_head = line.starts_with("HEAD ");
        // "GET /len/5 HTTP/1.1" becomes "/len/5". A query stays on the path.
        std::string path = line.substr(line.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        // Parsing stops at the first character that is not a digit, so "/len/5?x" gives 5. There
        // must be a digit at `from`.
        auto num = [&](std::size_t from) { return std::stoull(path.substr(from)); };
        // A HEAD request gets the same head as a GET, with its declared length, but no body.
        auto body_of = [&](uint64_t n) {
            if (!is_head) send_pattern(c, n);
        };
        if (path.starts_with("/len/")) {
            uint64_t n = num(5);
            send_all(c, head(200, "Content-Length: " + std::to_string(n) + "\r\n"));
            body_of(n);
        } else if (path.starts_with("/nolen/")) {
            send_all(c, head(200, ""));
            body_of(num(7));
        } else if (path.starts_with("/short/")) {
            uint64_t n = num(7);
            send_all(c, head(200, "Content-Length: " + std::to_string(n) + "\r\n"));
            // For N = 7 the head declares 7 bytes and 3 are sent, so the client can notice the
            // loss only from the length.
            body_of(n / 2);
        } else if (path.starts_with("/cutchunked/")) {
            uint64_t n = num(12);
            char size[32];
            // Chunk sizes are hexadecimal: 255 bytes are announced as "ff".
            std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
            send_all(c, head(200, "Transfer-Encoding: chunked\r\n") + size);
            body_of(n);
            send_all(c, "\r\n");
        } else if (path == "/empty") {
            send_all(c, head(200, "Content-Length: 0\r\n"));
        } else if (path == "/empty-nolen") {
            send_all(c, head(200, ""));
        } else if (path.starts_with("/status/")) {
            std::string body = "status " + path.substr(8);
            send_all(c, head(std::stoi(path.substr(8)), "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                            (is_head ? "" : body));
        } else if (path.starts_with("/slow/")) {
            // In "/slow/10/500" the second slash is at 8, so n is 10, ms is 500 and the declared
            // length is 20.
            auto slash = path.find('/', 6);
            uint64_t n = std::stoull(path.substr(6, slash - 6));
            auto ms = std::stoul(path.substr(slash + 1));
            send_all(c, head(200, "Content-Length: " + std::to_string(2 * n) + "\r\n"));
            body_of(n);
            wait_ms(ms);
            body_of(n);
        } else if (path.starts_with("/drip/")) {
            auto slash = path.find('/', 6);
            uint64_t n = std::stoull(path.substr(6, slash - 6));
            auto ms = std::stoul(path.substr(slash + 1));
            send_all(c, head(200, ""));
            // stop_ is checked at each byte, so destroying the server does not have to wait for a
            // long drip.
            for (uint64_t i = 0; i < n && !stop_; ++i) {
                if (!send_all(c, "x")) return;
                wait_ms(ms);
            }
        } else if (path.starts_with("/slowhead/")) {
            auto slash = path.find('/', 10);
            uint64_t n = std::stoull(path.substr(10, slash - 10));
            auto ms = std::stoul(path.substr(slash + 1));
            // Written by hand because head() would add the blank line, and the padding headers
            // must still follow.
            if (!send_all(c, "HTTP/1.1 200 X\r\nConnection: close\r\n")) return;
            for (uint64_t i = 0; i < n && !stop_; ++i) {
                if (!send_all(c, "X-Pad: " + std::to_string(i) + "\r\n")) return;
                wait_ms(ms);
            }
            send_all(c, "Content-Length: 10\r\n\r\n");
            body_of(10);
        } else if (path.starts_with("/redirect/")) {
            // "/redirect/len/5" gives "Location: /len/5", so a redirect can lead to any other path
            // of this server.
            send_all(c, head(302, "Location: /" + path.substr(10) + "\r\nContent-Length: 0\r\n"));
        } else if (path == "/redirect-ftp") {
            send_all(c, head(302, "Location: ftp://127.0.0.1:1/x\r\nContent-Length: 0\r\n"));
        } else if (path == "/echo") {
            std::string body = req;
            send_all(c, head(200, "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                            body);
        } else if (path == "/latin1") {
            // The last character is the single byte E9, which makes 4 bytes in all and is not
            // valid UTF-8, so a client has to honour the charset.
            send_all(c, head(200, "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 4\r\n") + "caf\xE9");
        } else if (path.starts_with("/attachment/")) {
            send_all(c, head(200, "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
                                      path.substr(12) + "\"\r\nContent-Length: 11\r\n") +
                            (is_head ? "" : "FROM-SERVER"));
        } else if ((path.starts_with("/files/") || path.starts_with("/slowfiles/")) && !folder_.empty() &&
                   path.find("..") == std::string::npos) {
            bool slow = path.starts_with("/slowfiles/");
            // The query is cut before the name is used; 11 and 7 are the lengths of the two
            // prefixes.
            path = path.substr(0, path.find('?'));
            std::ifstream in(folder_ / path.substr(slow ? 11 : 7), std::ios::binary);
            if (!in) {
                send_all(c, head(404, "Content-Length: 9\r\n") + "not found");
                return;
            }
            // Read whole, since the length has to be declared before the first byte is sent.
            std::string body((std::istreambuf_iterator<char>(in)), {});
            send_all(c, head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n"));
            if (is_head) return;
            if (!slow) {
                send_all(c, body);
                return;
            }
            // 200000 bytes go out as three pieces of 65536 and one of 3392, with a pause after
            // each.
            for (std::size_t at = 0; at < body.size() && !stop_; at += 65536) {
                if (!send_all(c, std::string_view(body).substr(at, 65536))) return;
                wait_ms(20);
            }
        } else {
            send_all(c, head(404, "Content-Length: 9\r\n") + "not found");
        }
    }
    void wait_ms(unsigned long ms) {
        // Waits in 5 ms steps so that stop_ is noticed quickly. A wait of 1 ms therefore takes at
        // least 5; the steady clock keeps changes of the system time out of it.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::filesystem::path folder_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

}  // namespace fakes
