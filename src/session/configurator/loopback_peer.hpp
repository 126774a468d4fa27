// Who is at the other end of a loopback TCP connection. Every local user can connect to the proxy's ports,
// and a key cookie sent to some other local port may have reached another user's program there: the proxy
// serves only connections of its own user, whatever they present.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace session {

// The user that owns the client socket of the accepted IPv4 connection `fd`, from the kernel's table of TCP
// sockets (`table`: the text of /proc/net/tcp); none when the connection is not listed there.
std::optional<uid_t> loopback_peer_uid(int fd, std::string_view table);
// True when the client of `fd` belongs to this process's user (the table is read afresh).
bool peer_is_own_user(int fd);

}  // namespace session
