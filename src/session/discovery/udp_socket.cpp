/*
 * Wraps the IPv4 UDP system calls so that callers get error texts or a status instead of errno. A
 * UdpSocket owns one descriptor, with -1 standing for none; moving hands it over and leaves the
 * source empty, so it is closed once.
 */
#include "session/discovery/udp_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace session {

std::string system_error_text(int err) { return std::strerror(err); }

// inet_pton wants all four parts, so "10.1" is refused. A NUL inside the text is caught first,
// because the C call would stop there and accept what precedes it.
bool parse_ipv4(std::string_view text, in_addr& out) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::string z(text);
    return inet_pton(AF_INET, z.c_str(), &out) == 1;
}

// The port is given in host order and converted here; the address must already be in network
// order.
sockaddr_in ipv4_endpoint(in_addr address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address;
    return sa;
}

std::string ipv4_text(in_addr address) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
}

// Closes its own descriptor before taking the other's. The self check keeps a move onto itself
// from closing the socket it should keep.
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Resetting to -1 makes a second call do nothing; otherwise it could close a number the system has
// since given to another file.
void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<UdpSocket, std::string> UdpSocket::bind(in_addr address, uint16_t port, bool reuse) {
    // Owned from the start, so every early return below closes it.
    UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return std::unexpected(system_error_text(errno));
    if (reuse) {
        if (auto r = s.set_flag(SOL_SOCKET, SO_REUSEADDR, 1); !r) return std::unexpected(r.error());
        if (auto r = s.set_flag(SOL_SOCKET, SO_REUSEPORT, 1); !r) return std::unexpected(r.error());
    }
    sockaddr_in sa = ipv4_endpoint(address, port);
    if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return std::unexpected(system_error_text(errno));
    return s;
}

std::expected<void, std::string> UdpSocket::set_flag(int level, int option, int value) const {
    if (setsockopt(fd_, level, option, &value, sizeof value) != 0) return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<void, std::string> UdpSocket::set_receive_timeout(std::chrono::microseconds wait) const {
    // Split into whole seconds and the rest: 2500000 µs becomes 2 s and 500000 µs.
    auto us = std::max<int64_t>(wait.count(), 1);
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<void, std::string> UdpSocket::send_to(std::string_view payload, const sockaddr_in& to) const {
    ssize_t n = ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
    if (n < 0) return std::unexpected(system_error_text(errno));
    return {};
}

// An empty datagram (n == 0) is still a datagram, not an end of stream. With wait false an empty
// queue gives EAGAIN and so timed_out, the same status as a wait that ran its time.
UdpSocket::Received UdpSocket::receive(char* buffer, size_t capacity, bool wait) const {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, capacity, wait ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) return {ReceiveStatus::datagram, {from.sin_addr, static_cast<size_t>(n)}, 0};
    int err = errno;
    // A signal cuts a wait short like the time limit does; neither is a fault.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR) return {ReceiveStatus::timed_out, {}, err};
    return {ReceiveStatus::failed, {}, err};
}

}  // namespace session
