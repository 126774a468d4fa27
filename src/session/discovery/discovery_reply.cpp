#include "session/discovery/discovery_reply.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace session {

std::optional<DiscoveredDevice> parse_discovery_reply(std::string_view ip, std::string_view text) {
    std::string_view trimmed = common::trim_unicode(text);
    if (!trimmed.starts_with(kReplyTag)) return std::nullopt;
    DiscoveredDevice device{std::string(ip), "?", "?", "?", std::string(trimmed)};
    // The first piece (the tag and whatever follows it up to the first "|") is not looked at.
    size_t bar = trimmed.find('|');
    std::string* fields[] = {&device.type, &device.serial};
    for (std::string* field : fields) {
        if (bar == std::string_view::npos) return device;
        size_t next = trimmed.find('|', bar + 1);
        *field = std::string(trimmed.substr(bar + 1, next == std::string_view::npos ? next : next - bar - 1));
        bar = next;
    }
    if (bar != std::string_view::npos) device.name = std::string(trimmed.substr(bar + 1));
    return device;
}

std::optional<DiscoveredDevice> parse_reply_datagram(std::string_view ip, std::string_view bytes) {
    return parse_discovery_reply(ip, common::lossy_utf8(bytes.substr(0, kReplyBufferSize)));
}

std::string device_json_text(const DiscoveredDevice& device) {
    nlohmann::ordered_json record = {
        {"ip", device.ip}, {"type", device.type}, {"serial", device.serial},
        {"name", device.name}, {"raw", device.raw},
    };
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace session
