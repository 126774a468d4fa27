// Every fixed time of server discovery in one place, so tests can run the searches scaled down.
#pragma once

#include <chrono>

namespace session {

struct DiscoveryTimes {
    using ms = std::chrono::milliseconds;
    // LAN search: it ends this long after the start or after the last reply from a new address.
    ms quiet{1500};
    // LAN search: the broadcast probe goes out at the start and then on every such step from it.
    ms broadcast_every{1000};
    // LAN search: the longest wait of one receive on each socket, so the clocks are looked at often.
    ms receive_wait{50};
    // Registry road: the whole registry exchange, body included.
    ms registry_limit{3000};
    // Registry road: the TCP check of one address.
    ms tcp_check{500};
    // Registry road: the whole server_info.php exchange.
    ms server_info_limit{2000};
    // Registry road: the wait for the reply to a unicast probe.
    ms unicast_wait{2000};
};

}  // namespace session
