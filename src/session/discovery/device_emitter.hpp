// Sends found servers to the page, each address at most once per discovery run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "session/discovery/discovery_reply.hpp"

namespace session {

// Delivers one JSON text to the page's channel; false when the page is gone (the caller ignores it).
using DeviceSink = std::function<bool(std::string json_text)>;

// The addresses already sent during one run; shared by the LAN search's thread and the command's task.
class SeenAddresses {
public:
    // True when the address was not seen before (it is recorded now).
    bool add(const std::string& ip);

private:
    std::mutex mutex_;
    std::unordered_set<std::string> seen_;
};

// Sends the record unless its address was sent already; a failed send is ignored.
void emit_device(SeenAddresses& seen, const DeviceSink& sink, const DiscoveredDevice& device);

}  // namespace session
