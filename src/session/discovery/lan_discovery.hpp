// The LAN search: probes by multicast and broadcast and reports each server that replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "session/discovery/device_emitter.hpp"
#include "session/discovery/discovery_times.hpp"
#include "session/discovery/udp_socket.hpp"

namespace session {

// A UDP socket on 0.0.0.0:port with address and port reuse, closed on exec.
std::expected<UdpSocket, std::string> discovery_socket(uint16_t port);
// SO_BROADCAST and the short receive limit; on failure the socket is closed.
std::expected<void, std::string> broadcast_socket_options(UdpSocket& socket, const DiscoveryTimes& times);

// Runs the search for at most `timeout` (or until it goes quiet), sending each new server through
// emit_device. Blocks its thread throughout. Fails with the text of the step that could not be done.
std::expected<void, std::string> lan_discovery(std::chrono::milliseconds timeout, SeenAddresses& seen,
                                               const DeviceSink& sink, const DiscoveryTimes& times = {});

}  // namespace session
