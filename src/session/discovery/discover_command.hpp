// The named command that searches for servers on the network and in the device registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/command.hpp"

namespace session {

// `timeoutMs` as a duration: 5000 ms when absent; a value beyond the clock's range is the longest duration.
std::chrono::milliseconds discovery_timeout(std::optional<uint64_t> timeout_ms);

// vyr_discover (timeoutMs, onDevice): each server found goes to the channel; resolves null, or rejects
// with the LAN search's failure text after the registry's records were sent.
void cmd_vyr_discover(const std::shared_ptr<host::CommandCall>& c);

}  // namespace session
