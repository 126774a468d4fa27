#include "session/discovery/discover_command.hpp"

#include <limits>

#include "session/discovery/device_registry.hpp"
#include "session/discovery/discovery_run.hpp"

namespace session {

std::chrono::milliseconds discovery_timeout(std::optional<uint64_t> timeout_ms) {
    if (!timeout_ms) return std::chrono::milliseconds(5000);
    constexpr auto longest = static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*timeout_ms, longest)));
}

void cmd_vyr_discover(const std::shared_ptr<host::CommandCall>& c) {
    std::optional<uint64_t> timeout_ms;
    if (auto it = c->args.find("timeoutMs"); it != c->args.end()) timeout_ms = it->get<uint64_t>();
    host::Channel channel = c->channel("onDevice");
    host::Runtime& runtime = c->app.runtime();
    start_discovery(
        discovery_timeout(timeout_ms), [channel](std::string text) { return channel.send_text(std::move(text)); },
        DiscoveryOptions{DiscoveryTimes{}, device_registry_url()},
        [&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); },
        [c](std::expected<void, std::string> result) {
            if (result) c->resolve(nullptr);
            else c->reject(std::move(result.error()));
        });
}

}  // namespace session
