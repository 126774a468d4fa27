/*
 * Finds out whether a listed address is alive and builds its record from what it says about
 * itself. probe_device makes the short TCP check first, so a dead address costs no further
 * requests; then the web page is fetched on a second thread while the UDP probe runs on the
 * calling one, and registry_record merges the results. Each step has its own limit: with the
 * default times an address takes about 500 ms plus the longer of two 2000 ms waits, so some 2.5 s
 * at worst.
 */
#include "session/discovery/registry_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kelvo/client.hpp"
#include "session/discovery/udp_socket.hpp"

namespace session {
namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so that 0.3 ms left still waits 1 ms instead of spinning with zero. Not below zero
// either, since poll takes a negative time as no limit.
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The socket is non-blocking, so connect returns at once with EINPROGRESS and the wait is done by
// poll, which can be limited.
bool connect_within(const addrinfo& ai, Clock::time_point end) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return false;
    bool open = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
    if (!open && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            // The time left is worked out again after each signal, so interruptions do not stretch
            // the limit.
            ready = ::poll(&p, 1, remaining_ms(end));
        } while (ready < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also makes the socket writable; only SO_ERROR tells it from an open
        // one.
        open = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return open;
}

}  // namespace

// One end time covers all the addresses found, not a fresh limit for each.
bool tcp_reachable(std::string_view ip, uint16_t port, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // Only address literals are probed, so the resolver is never asked.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The copy supplies the closing NUL for the C call. Text with a NUL inside is refused, as the
    // call would see only the part before it.
    std::string host(ip);
    if (ip.find('\0') != std::string_view::npos ||
        getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (Clock::now() >= end) return false;
        if (connect_within(*ai, end)) return true;
    }
    return false;
}

std::optional<DiscoveredDevice> unicast_probe(std::string_view ip, std::chrono::milliseconds wait) {
    in_addr target{};
    // The socket is IPv4: an IPv6 address (or any other text) gets no probe.
    if (!parse_ipv4(ip, target)) return std::nullopt;
    auto socket = UdpSocket::bind(in_addr{htonl(INADDR_ANY)}, 0, false);
    if (!socket || !socket->send_to(kProbeText, ipv4_endpoint(target, kProbePort))) return std::nullopt;
    const auto end = Clock::now() + wait;
    std::array<char, kReplyBufferSize> buffer{};
    for (;;) {
        // Counted down to a fixed end, so datagrams from others cannot prolong the wait: after one
        // at 700 ms of 2000, 1300 ms remain. The check for zero must come before
        // set_receive_timeout, which would raise it to a microsecond.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
        if (left.count() <= 0 || !socket->set_receive_timeout(left)) return std::nullopt;
        auto got = socket->receive(buffer.data(), buffer.size());
        if (got.status == UdpSocket::ReceiveStatus::failed) return std::nullopt;
        if (got.status == UdpSocket::ReceiveStatus::timed_out) continue;
        // Only the probed address may answer; the source port is not compared.
        if (got.datagram.from.s_addr != target.s_addr) continue;
        // The first datagram from the address settles the matter, even if it cannot be read as a
        // reply.
        return parse_reply_datagram(ip, std::string_view(buffer.data(), got.datagram.size));
    }
}

DiscoveredDevice registry_record(const CloudRegistryDevice& entry, const std::optional<ServerInfo>& info,
                                 const std::optional<DiscoveredDevice>& reply) {
    DiscoveredDevice d{entry.ip, "?", entry.license, "?", {}};
    // Type and name come from the same source and are not mixed: with info present, its name is
    // used even where the reply has another.
    if (info) {
        d.type = info->skin;
        d.name = info->name;
    } else if (reply) {
        d.type = reply->type;
        d.name = reply->name;
    }
    d.raw = fmt::format("{}|{}|{}|{}", kReplyTag, d.type, d.serial, d.name);
    return d;
}

std::optional<DiscoveredDevice> probe_device(const CloudRegistryDevice& entry, const DiscoveryTimes& times) {
    if (!tcp_reachable(entry.ip, kelvo::kDefaultPort, times.tcp_check)) return std::nullopt;
    // The references captured here stay valid because info.get() below waits for the thread before
    // the function returns.
    auto info = std::async(std::launch::async, [&] { return fetch_server_info(entry.ip, times.server_info_limit); });
    auto reply = unicast_probe(entry.ip, times.unicast_wait);
    return registry_record(entry, info.get(), reply);
}

}  // namespace session
