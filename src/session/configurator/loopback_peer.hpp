// Who is at the other end of a loopback TCP connection. Every local user can connect to the proxy's ports,
// and a key cookie sent to some other local port may have reached another user's program there: the proxy
// serves only connections of its own user, whatever they present.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace session {

// The user that owns the client socket of the accepted IPv4 connection `fd`: asked of the kernel's socket
// diagnostics (one exact lookup), else looked up in its table of TCP sockets. None when neither names it.
std::optional<uid_t> loopback_peer_uid(int fd);
// The same from the text of that table (/proc/net/tcp).
std::optional<uid_t> loopback_peer_uid(int fd, std::string_view table);
// True when the client of `fd` belongs to this process's user.
bool peer_is_own_user(int fd);

}  // namespace session
