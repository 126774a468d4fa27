// Checking one address that the device registry listed and building its record.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "session/discovery/device_registry.hpp"
#include "session/discovery/discovery_reply.hpp"
#include "session/discovery/discovery_times.hpp"
#include "session/discovery/server_info.hpp"

namespace session {

// Whether a TCP connection to ip:port opens within `limit` (closed again at once, nothing sent).
bool tcp_reachable(std::string_view ip, uint16_t port, std::chrono::milliseconds limit);

// Sends the probe to ip:17001 from a fresh IPv4 socket and reads the first reply from that address
// within `wait`; datagrams from other addresses are passed over.
std::optional<DiscoveredDevice> unicast_probe(std::string_view ip, std::chrono::milliseconds wait);

// The record of an address that answered: type and name from server_info.php, else from the unicast
// reply, else "?"; the serial is always the registry's licence.
DiscoveredDevice registry_record(const CloudRegistryDevice& entry, const std::optional<ServerInfo>& info,
                                 const std::optional<DiscoveredDevice>& reply);

// Nothing when the address refuses TCP on the server port (kelvo::kDefaultPort); else its record (server_info.php and the unicast
// probe run side by side).
std::optional<DiscoveredDevice> probe_device(const CloudRegistryDevice& entry, const DiscoveryTimes& times);

}  // namespace session
