#include "session/discovery/device_emitter.hpp"

namespace session {

bool SeenAddresses::add(const std::string& ip) {
    std::lock_guard lock(mutex_);
    return seen_.insert(ip).second;
}

void emit_device(SeenAddresses& seen, const DeviceSink& sink, const DiscoveredDevice& device) {
    // The lock is held only for the lookup, never during the send.
    if (!seen.add(device.ip)) return;
    (void)sink(device_json_text(device));
}

}  // namespace session
