// A stand-in for the board: a small HTTP server on loopback that serves fixed files, and a command runner
// that runs the tunnel's lines with /bin/sh and wraps their output in the server's JSON reply.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "session/configurator/board_tunnel.hpp"

namespace test_support {

class LoopbackWeb {
public:
    // `on_request` sees the target of every request (on the server's thread).
    explicit LoopbackWeb(std::map<std::string, std::string> files, std::function<void(const std::string&)> on_request = {})
        : files_(std::move(files)), on_request_(std::move(on_request)) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackWeb() {
        asio::error_code ec;
        stopping_ = true;
        // Wake the accept with one connection of our own.
        asio::ip::tcp::socket poke(io_);
        poke.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    static std::string content_type(const std::string& path) {
        if (path == "/" || path.ends_with(".html")) return "text/html; charset=utf-8";
        if (path.ends_with(".css")) return "text/css";
        if (path.ends_with(".js")) return "application/javascript";
        if (path.ends_with(".gif")) return "image/gif";
        return "application/octet-stream";
    }
    void serve() {
        while (!stopping_) {
            asio::ip::tcp::socket s(io_);
            asio::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stopping_) break;
            std::string head;
            asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            if (ec) continue;
            auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            if (on_request_) on_request_(path);
            bool is_head = head.starts_with("HEAD ");
            auto it = files_.find(path);
            std::string answer;
            if (head.starts_with("POST ")) {
                // Echo the body back.
                auto at = head.find("\r\nContent-Length: ");
                size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
                std::string body = head.substr(head.find("\r\n\r\n") + 4);
                if (body.size() < length) {
                    std::string rest(length - body.size(), '\0');
                    asio::read(s, asio::buffer(rest), ec);
                    body += rest;
                }
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            } else if (it == files_.end()) {
                answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
            } else {
                answer = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(path) + "\r\nContent-Length: " +
                         std::to_string(it->second.size()) + "\r\nConnection: close\r\n\r\n";
                if (!is_head) answer += it->second;
            }
            asio::write(s, asio::buffer(answer), ec);
            s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    std::map<std::string, std::string> files_;
    std::function<void(const std::string&)> on_request_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Runs `line` with /bin/sh -c; the standard output, or none when the shell could not start.
inline std::optional<std::string> run_sh(const std::string& line) {
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A command runner over the real shell; the shell runs on `pool` so the caller's threads stay free.
inline session::CommandRunner sh_runner(asio::thread_pool& pool, std::function<void(const std::string&)> before = {}) {
    return [&pool, before](std::string line) -> asio::awaitable<std::expected<std::string, std::string>> {
        auto home = co_await asio::this_coro::executor;
        co_await asio::post(pool, asio::use_awaitable);
        if (before) before(line);
        auto out = run_sh(line);
        co_await asio::post(home, asio::use_awaitable);
        if (!out) co_return std::unexpected(std::string("the shell did not start"));
        co_return nlohmann::json{{"err", "0"}, {"info", *out}}.dump();
    };
}

}  // namespace test_support
