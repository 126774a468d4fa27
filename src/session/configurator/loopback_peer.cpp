#include "session/configurator/loopback_peer.hpp"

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
    socklen_t n = sizeof here;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &n) != 0 || here.sin_family != AF_INET) return std::nullopt;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET) return std::nullopt;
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

bool peer_is_own_user(int fd) {
    std::ifstream in("/proc/net/tcp");
    std::ostringstream table;
    table << in.rdbuf();
    auto uid = loopback_peer_uid(fd, table.str());
    return uid && *uid == ::geteuid();
}

}  // namespace session
