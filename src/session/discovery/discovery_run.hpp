// One discovery run: the LAN search and the registry road side by side, one run at a time per process.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "session/discovery/device_emitter.hpp"
#include "session/discovery/discovery_reply.hpp"
#include "session/discovery/discovery_times.hpp"

namespace session {

struct DiscoveryOptions {
    DiscoveryTimes times;
    std::string registry_url;
};

// Runs work on the blocking pool.
using BlockingSpawner = std::function<void(std::function<void()>)>;
// The run's outcome: success, or the LAN search's failure text.
using DiscoveryDone = std::function<void(std::expected<void, std::string>)>;

// Fetches the registry and probes its addresses; the records in the order their probes finished.
// A registry failure is logged and gives an empty list; entries that are not IP addresses, or that name this
// machine, a group, every host or no host (loopback, multicast, broadcast, unspecified, link-local), are
// skipped. It ends within the fixed limits of the registry exchange and of one probe, whatever the list holds.
std::vector<DiscoveredDevice> registry_road(const DiscoveryOptions& options);

// Starts a run once the one in progress (if any) has ended. Both roads use the blocking pool; the LAN
// search's finds go to `sink` as they come, the registry's after the search has ended, each address once.
// `done` is called exactly once, after every record has been sent.
void start_discovery(std::chrono::milliseconds timeout, DeviceSink sink, DiscoveryOptions options,
                     BlockingSpawner spawn, DiscoveryDone done);

}  // namespace session
