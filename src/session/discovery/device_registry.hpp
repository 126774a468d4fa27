// The maker's device registry: where it is, how its reply is read, and fetching the list of servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session {

inline constexpr std::string_view kDeviceRegistryUrl = "https://registry.quorvel.com/vyrlocalip-json.php";
// Overrides the registry address (http or https), for test set-ups and private registries.
inline constexpr const char* kDeviceRegistryUrlVar = "QM_DEVICE_REGISTRY_URL";

struct CloudRegistryDevice {
    std::string ip;
    std::string license;

    bool operator==(const CloudRegistryDevice&) const = default;
};

// The registry address: the environment's override when set and not empty, else the built-in one.
std::string device_registry_url();

// Reads the registry's reply strictly: {"devices": [{"ip": text, "license": text}, ...]}; other members
// are ignored, a missing list is empty, and a duplicate, missing or mistyped member refuses the whole reply.
std::expected<std::vector<CloudRegistryDevice>, std::string> parse_registry_reply(std::string_view text);

// GET the registry within `limit`; failures are "client: {}", "request: {}", "status: {}", "body: {}" or
// "parse: {}".
std::expected<std::vector<CloudRegistryDevice>, std::string> fetch_registry_devices(
    const std::string& url, std::chrono::milliseconds limit);

// Whether the text is an IPv4 address in dotted form or an IPv6 address (no brackets, no zone).
bool is_ip_literal(std::string_view text);
// Why an address literal must never be probed: "loopback", "unspecified", "multicast", "broadcast" or
// "link-local" (an IPv4 address in IPv6 form is judged as IPv4); none for an address worth a probe.
// `broadcasts` are the directed broadcast addresses of this machine's networks.
std::optional<std::string_view> unprobed_scope(std::string_view ip, const std::vector<uint32_t>& broadcasts = {});
// The directed broadcast addresses (host order) of this machine's IPv4 interfaces.
std::vector<uint32_t> local_broadcasts();
// The address as the host of a URL: IPv6 in brackets.
std::string url_host(std::string_view ip);

}  // namespace session
