// A small owner of an IPv4 UDP socket for the discovery probes; errors are the system's texts.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace session {

// The system's error text for an errno value.
std::string system_error_text(int err);

// Reads a dotted IPv4 address; false when the text is not one.
bool parse_ipv4(std::string_view text, in_addr& out);
sockaddr_in ipv4_endpoint(in_addr address, uint16_t port);
std::string ipv4_text(in_addr address);

class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) : fd_(fd) {}
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // An IPv4 UDP socket, closed on exec; with `reuse`, SO_REUSEADDR and SO_REUSEPORT are set before the bind.
    static std::expected<UdpSocket, std::string> bind(in_addr address, uint16_t port, bool reuse);

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

    // setsockopt of an int option; the system's error text on failure.
    std::expected<void, std::string> set_flag(int level, int option, int value) const;
    // SO_RCVTIMEO; a zero duration is raised to one microsecond (zero would mean no limit).
    std::expected<void, std::string> set_receive_timeout(std::chrono::microseconds wait) const;
    std::expected<void, std::string> send_to(std::string_view payload, const sockaddr_in& to) const;

    struct Datagram {
        in_addr from{};
        size_t size = 0;   // bytes in the buffer (a longer datagram is cut)
    };
    enum class ReceiveStatus { datagram, timed_out, failed };
    struct Received {
        ReceiveStatus status = ReceiveStatus::timed_out;
        Datagram datagram;
        int error = 0;
    };
    // One receive into `buffer`, waiting at most the socket's receive time limit (or not at all).
    Received receive(char* buffer, size_t capacity, bool wait = true) const;

private:
    int fd_ = -1;
};

}  // namespace session
