// The discovery probe and reply texts, the record of one found server and the reply parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_targets.hpp"

namespace session {

inline constexpr std::string_view kProbeText = "vyr-wa-doko-desu-ka";
inline constexpr std::string_view kReplyTag = "vyr-kore-wa-desu";
inline constexpr uint16_t kDiscoveryPort = 17000;       // the LAN search listens here
inline constexpr uint16_t kProbePort = 17001;           // servers take probes here
inline constexpr std::string_view kMulticastGroup = "226.0.0.1";
inline constexpr size_t kReplyBufferSize = 2048;         // a longer datagram is cut to this
inline constexpr std::string_view kLogTarget = common::log_target::kDiscover;

struct DiscoveredDevice {
    std::string ip;
    std::string type;
    std::string serial;
    std::string name;
    std::string raw;

    bool operator==(const DiscoveredDevice&) const = default;
};

// A reply: after trimming Unicode white space, the tag followed by "|type|serial|name" (missing fields
// are "?"; the name keeps any further "|"). Anything else is no reply.
std::optional<DiscoveredDevice> parse_discovery_reply(std::string_view ip, std::string_view text);

// The datagram's bytes (cut to the receive buffer) decoded lossily and parsed.
std::optional<DiscoveredDevice> parse_reply_datagram(std::string_view ip, std::string_view bytes);

// The record as the page receives it: one JSON object with the keys ip, type, serial, name, raw in this order.
std::string device_json_text(const DiscoveredDevice& device);

}  // namespace session
