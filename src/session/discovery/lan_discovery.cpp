/*
 * Probes the local network once by multicast and repeatedly by broadcast, and passes on the
 * servers whose replies can be read. lan_discovery opens and prepares the sockets, then moves them
 * into a Search, whose run loop keeps the clocks while wait_and_read sleeps on both sockets, drain
 * empties them and accept judges each datagram. It all happens on the calling thread with one
 * shared buffer, so a datagram must be parsed before the next receive overwrites it. Each newly
 * accepted address pushes the quiet end back, but not past the timeout.
 */
#include "session/discovery/lan_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
    // The room left is found by subtraction, because start + timeout could itself overflow the
    // clock's finer ticks.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeout >= room) return Clock::time_point::max();
    return start + timeout;
}

// The open sockets of one search and what it has accepted so far.
class Search {
public:
    // Takes over both sockets but keeps only references to seen, sink and times, which must
    // outlive the search.
    Search(UdpSocket multicast, UdpSocket broadcast, SeenAddresses& seen, const DeviceSink& sink,
           const DiscoveryTimes& times)
        : multicast_(std::move(multicast)), broadcast_(std::move(broadcast)), seen_(seen), sink_(sink), times_(times) {}

    // Leaves the group with the same group and interface as the join. The body runs before the
    // members are destroyed, so the descriptor is still open here.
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
            // Read afresh on each pass, since accept moves quiet_. With the default 1500 ms and a
            // long timeout, a silent network ends the search at 1500 ms; a first reply at 400 ms
            // moves that to 1900 ms.
            auto stop = std::min(end, quiet_);
            if (now >= stop) break;
            if (broadcast_ && now >= next_broadcast) {
                sockaddr_in to = ipv4_endpoint(in_addr{htonl(INADDR_BROADCAST)}, kProbePort);
                if (auto sent = broadcast_.send_to(kProbeText, to); !sent)
                    common::log::debug(kLogTarget, "discover: broadcast probe: {}", sent.error());
                // Counted from the start, not from the send.
                next_broadcast += times_.broadcast_every;
            }
            // Sleeps no longer than the next thing due: at 980 ms with a broadcast due at 1000 ms
            // the wait is 20 ms, not the full 50. After a long delay next_broadcast may still lie
            // in the past; the negative wait is then raised to zero, and the missed steps are made
            // up one per pass.
            auto wake = broadcast_ ? std::min(stop, next_broadcast) : stop;
            wait_and_read(std::min<Clock::duration>(wake - now, times_.receive_wait));
        }
    }

private:
    // Waits on both sockets at once for at most `wait`, then reads what has arrived. Reading every queued
    // datagram, not one per socket and pass, keeps each reply's record close to its arrival however many
    // servers answer together.
    void wait_and_read(Clock::duration wait) {
        // Without a broadcast socket the second entry holds -1 and is left out by the count.
        pollfd fds[2] = {{multicast_.fd(), POLLIN, 0}, {broadcast_.fd(), POLLIN, 0}};
        nfds_t count = broadcast_ ? 2 : 1;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max<Clock::duration>(wait, {})).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // Zero means the time ran out, a negative result an error such as a signal; either way run
        // looks at its clocks and waits again.
        if (ppoll(fds, count, &ts, nullptr) <= 0) return;
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents) drain(i == 0 ? multicast_ : broadcast_);
    }

    // A bounded number per pass, so that a flood cannot keep the clocks from being looked at.
    void drain(const UdpSocket& socket) {
        // What is left after 256 datagrams stays queued, so the next ppoll returns at once and
        // reading goes on.
        for (int i = 0; i < 256; ++i) {
            // Does not wait: an empty queue comes back as timed_out, which is the normal end of
            // this loop.
            auto got = socket.receive(buffer_.data(), buffer_.size(), false);
            if (got.status == UdpSocket::ReceiveStatus::timed_out) return;
            if (got.status == UdpSocket::ReceiveStatus::failed) {
                common::log::warn(kLogTarget, "discover: recv_from: {}", system_error_text(got.error));
                return;
            }
            accept(got.datagram);
        }
    }

    void accept(const UdpSocket::Datagram& datagram) {
        std::string ip = ipv4_text(datagram.from);
        auto device = parse_reply_datagram(ip, std::string_view(buffer_.data(), datagram.size));
        // Parsing comes first, so an unreadable datagram does not use up its address and a later
        // good reply still counts. A server that answers several probes is accepted once, and its
        // repeats do not prolong the search.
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

// The first failing step's error is kept and the later one skipped. Without SO_BROADCAST the
// system refuses sends to the broadcast address.
std::expected<void, std::string> broadcast_socket_options(UdpSocket& socket, const DiscoveryTimes& times) {
    auto done = socket.set_flag(SOL_SOCKET, SO_BROADCAST, 1);
    if (done) done = socket.set_receive_timeout(times.receive_wait);
    if (!done) socket.close();
    return done;
}

// Any failure on the multicast socket ends the search with an error, while the broadcast socket is
// optional: its failure is logged and the search goes on with multicast alone.
std::expected<void, std::string> lan_discovery(std::chrono::milliseconds timeout, SeenAddresses& seen,
                                               const DeviceSink& sink, const DiscoveryTimes& times) {
    auto multicast = discovery_socket(kDiscoveryPort);
    if (!multicast) return std::unexpected(fmt::format("discover: bind {}: {}", kDiscoveryPort, multicast.error()));
    ip_mreq mreq = group_request();
    // Joined before the probe is sent, so that a quick answer to the group is not missed.
    if (setsockopt(multicast->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return std::unexpected(fmt::format("discover: join_multicast_v4: {}", system_error_text(errno)));
    if (auto r = multicast->set_receive_timeout(times.receive_wait); !r)
        return std::unexpected(fmt::format("discover: set_read_timeout: {}", r.error()));
    if (auto r = multicast->send_to(kProbeText, ipv4_endpoint(mreq.imr_multiaddr, kDiscoveryPort)); !r)
        return std::unexpected(fmt::format("discover: send_to: {}", r.error()));

    auto broadcast = UdpSocket::bind(any_address(), 0, false);
    if (broadcast) {
        if (auto r = broadcast_socket_options(*broadcast, times); !r) broadcast = std::unexpected(r.error());
    }
    if (!broadcast) common::log::warn(kLogTarget, "discover: broadcast socket unavailable: {}", broadcast.error());

    // An empty UdpSocket tests false, which is how run and wait_and_read know to leave
    // broadcasting out.
    Search search(std::move(*multicast), broadcast ? std::move(*broadcast) : UdpSocket(), seen, sink, times);
    search.run(timeout);
    return {};
}

}  // namespace session
