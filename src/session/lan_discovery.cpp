/*
 * Searches the local network with one multicast probe and repeated broadcasts, reading the two
 * sockets in turn. lan_discovery prepares the sockets and gives them to a Search; its run loop
 * checks the clocks, broadcasts when due and calls receive_one for each socket, which blocks up to
 * that socket's receive limit. That limit, set before the search starts, is what brings control
 * back to the clocks. Accepted replies go to emit_device with the caller's seen set and move the
 * quiet end that run compares against.
 */
#include "session/lan_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"

namespace session {
namespace {

using Clock = std::chrono::steady_clock;

in_addr any_address() { return in_addr{htonl(INADDR_ANY)}; }

ip_mreq group_request() {
    ip_mreq mreq{};
    parse_ipv4(kMulticastGroup, mreq.imr_multiaddr);
    mreq.imr_interface = any_address();
    return mreq;
}

// start + timeout, or the clock's end when that sum does not fit (a huge timeout means no end time).
Clock::time_point saturating_end(Clock::time_point start, std::chrono::milliseconds timeout) {
    // Compared as a distance from start, since adding a huge timeout first could overflow the
    // clock.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeout >= room) return Clock::time_point::max();
    return start + timeout;
}

// The open sockets of one search and what it has accepted so far.
class Search {
public:
    // The sockets are moved in and closed with the search; seen, sink and times are borrowed and
    // must live longer.
    Search(UdpSocket multicast, UdpSocket broadcast, SeenAddresses& seen, const DeviceSink& sink,
           const DiscoveryTimes& times)
        : multicast_(std::move(multicast)), broadcast_(std::move(broadcast)), seen_(seen), sink_(sink), times_(times) {}

    // Runs while multicast_ is still open, as members are destroyed after this body. The request
    // must match the one used to join.
    ~Search() {
        ip_mreq mreq = group_request();
        (void)setsockopt(multicast_.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
    }

    void run(std::chrono::milliseconds timeout) {
        const auto start = Clock::now();
        const auto end = saturating_end(start, timeout);
        quiet_ = start + times_.quiet;
        auto next_broadcast = start;
        for (;;) {
            auto now = Clock::now();
            // Whichever end comes first wins. With a timeout of 3000 ms and new servers at 1000
            // and 2000 ms, the quiet end moves to 2500 and then 3500 ms, so the timeout stops the
            // search at 3000.
            if (now >= std::min(end, quiet_)) break;
            if (broadcast_ && now >= next_broadcast) {
                sockaddr_in to = ipv4_endpoint(in_addr{htonl(INADDR_BROADCAST)}, kProbePort);
                if (auto sent = broadcast_.send_to(kProbeText, to); !sent)
                    common::log::debug(kLogTarget, "discover: broadcast probe: {}", sent.error());
                // Counted from the start, not from the send.
                next_broadcast += times_.broadcast_every;
            }
            // Each call takes at most one datagram and may wait the full receive limit, so with
            // both sockets silent a pass lasts about 100 ms by default. The ends and the broadcast
            // step can be overrun by about that much.
            receive_one(multicast_);
            if (broadcast_) receive_one(broadcast_);
        }
    }

private:
    void receive_one(const UdpSocket& socket) {
        auto got = socket.receive(buffer_.data(), buffer_.size());
        // Nothing arrived in time, or a signal cut the wait short; the next pass tries again.
        if (got.status == UdpSocket::ReceiveStatus::timed_out) return;
        if (got.status == UdpSocket::ReceiveStatus::failed) {
            common::log::warn(kLogTarget, "discover: recv_from: {}", system_error_text(got.error));
            return;
        }
        std::string ip = ipv4_text(got.datagram.from);
        auto device = parse_reply_datagram(ip, std::string_view(buffer_.data(), got.datagram.size));
        // The address is recorded only once its datagram has parsed, so junk from a server does
        // not shut out its later reply. A repeated address returns here without moving the quiet
        // end.
        if (!device || !accepted_.insert(ip).second) return;
        quiet_ = Clock::now() + times_.quiet;
        emit_device(seen_, sink_, *device);
    }

    UdpSocket multicast_;
    UdpSocket broadcast_;
    SeenAddresses& seen_;
    const DeviceSink& sink_;
    const DiscoveryTimes& times_;
    std::array<char, kReplyBufferSize> buffer_{};
    std::unordered_set<std::string> accepted_;
    Clock::time_point quiet_;
};

}  // namespace

std::expected<UdpSocket, std::string> discovery_socket(uint16_t port) {
    return UdpSocket::bind(any_address(), port, true);
}

// Closes the socket on failure, so a half-prepared one cannot be used; the error returned is that
// of the first step that failed.
std::expected<void, std::string> broadcast_socket_options(UdpSocket& socket, const DiscoveryTimes& times) {
    auto done = socket.set_flag(SOL_SOCKET, SO_BROADCAST, 1);
    if (done) done = socket.set_receive_timeout(times.receive_wait);
    if (!done) socket.close();
    return done;
}

// The multicast steps are required and return on failure, which also closes the socket and with it
// the membership. Broadcasting is an extra whose loss is only logged.
std::expected<void, std::string> lan_discovery(std::chrono::milliseconds timeout, SeenAddresses& seen,
                                               const DeviceSink& sink, const DiscoveryTimes& times) {
    auto multicast = discovery_socket(kDiscoveryPort);
    if (!multicast) return std::unexpected(fmt::format("discover: bind {}: {}", kDiscoveryPort, multicast.error()));
    ip_mreq mreq = group_request();
    // The join precedes the probe, so answers sent to the group are received from the first one
    // on.
    if (setsockopt(multicast->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return std::unexpected(fmt::format("discover: join_multicast_v4: {}", system_error_text(errno)));
    if (auto r = multicast->set_receive_timeout(times.receive_wait); !r)
        return std::unexpected(fmt::format("discover: set_read_timeout: {}", r.error()));
    if (auto r = multicast->send_to(kProbeText, ipv4_endpoint(mreq.imr_multiaddr, kDiscoveryPort)); !r)
        return std::unexpected(fmt::format("discover: send_to: {}", r.error()));

    // Port 0 lets the system choose a free port, apart from the fixed one the multicast socket
    // holds.
    auto broadcast = UdpSocket::bind(any_address(), 0, false);
    if (broadcast) {
        if (auto r = broadcast_socket_options(*broadcast, times); !r) broadcast = std::unexpected(r.error());
    }
    if (!broadcast) common::log::warn(kLogTarget, "discover: broadcast socket unavailable: {}", broadcast.error());

    // With no broadcast socket an empty one is passed, and run then skips both the sending and the
    // second receive.
    Search search(std::move(*multicast), broadcast ? std::move(*broadcast) : UdpSocket(), seen, sink, times);
    search.run(timeout);
    return {};
}

}  // namespace session
