#include "session/configurator/loopback_peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace session {
namespace {

bool endpoints(int fd, sockaddr_in& here, sockaddr_in& peer) {
    socklen_t n = sizeof here;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &n) != 0 || here.sin_family != AF_INET) return false;
    n = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 && peer.sin_family == AF_INET;
}

// The kernel's socket diagnostics: the client's socket by its exact addresses (its own address first).
std::optional<uid_t> diagnosed_uid(const sockaddr_in& here, const sockaddr_in& peer) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    timeval limit{1, 0};   // the kernel answers at once; this only bounds a broken one
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = peer.sin_port;
    ask.req.id.idiag_dport = here.sin_port;
    ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = here.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[4096];
    ssize_t got = -1;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask)
        got = ::recv(nl, answer, sizeof answer, 0);
    ::close(nl);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(head, static_cast<unsigned>(got)) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    return static_cast<uid_t>(msg->idiag_uid);
}

// An address as the table writes it: the four address bytes as one hexadecimal number in the host's byte
// order, a colon and the port in hexadecimal.
std::string table_address(const sockaddr_in& a) {
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

std::string_view next_field(std::string_view& line) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return line = {};
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int fd, std::string_view table) {
    sockaddr_in here{}, peer{};
    if (!endpoints(fd, here, peer)) return std::nullopt;
    // The client's own socket: its local address is our peer, its remote address is us.
    const std::string client = table_address(peer), server = table_address(here);
    while (!table.empty()) {
        size_t eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid
        std::string_view fields[8];
        for (auto& f : fields) f = next_field(line);
        if (fields[1] != client || fields[2] != server) continue;
        uid_t uid = 0;
        auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_in here{}, peer{};
    if (!endpoints(fd, here, peer)) return std::nullopt;
    if (auto uid = diagnosed_uid(here, peer)) return uid;
    // Without the diagnostics (a kernel built without them): the whole table, slower on a busy machine.
    std::ifstream in("/proc/net/tcp");
    std::ostringstream table;
    table << in.rdbuf();
    return loopback_peer_uid(fd, table.str());
}

bool peer_is_own_user(int fd) {
    auto uid = loopback_peer_uid(fd);
    return uid && *uid == ::geteuid();
}

}  // namespace session
