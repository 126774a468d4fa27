#include "session/discovery/discovery_run.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode_text.hpp"
#include "session/discovery/device_registry.hpp"
#include "session/discovery/discovery_limits.hpp"
#include "session/discovery/lan_discovery.hpp"
#include "session/discovery/registry_probe.hpp"

namespace session {
namespace {

// Two LAN searches would share port 17000 and the kernel would split the replies between them, so runs
// queue up behind each other.
class RunGate {
public:
    void enter(std::function<void()> start) {
        {
            std::lock_guard lock(mutex_);
            if (busy_) {
                waiting_.push_back(std::move(start));
                return;
            }
            busy_ = true;
        }
        start();
    }
    void leave() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                busy_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next();
    }

private:
    std::mutex mutex_;
    bool busy_ = false;
    std::deque<std::function<void()>> waiting_;
};

RunGate& run_gate() {
    static RunGate gate;
    return gate;
}

struct Run {
    std::chrono::milliseconds timeout;
    DeviceSink sink;
    DiscoveryOptions options;
    DiscoveryDone done;
    SeenAddresses seen;
    std::atomic<int> roads_left{2};
    std::expected<void, std::string> lan_result;
    std::vector<DiscoveredDevice> registry_records;

    void road_done() {
        if (--roads_left != 0) return;
        // Only now, so that the LAN search's finds always come first.
        for (const auto& record : registry_records) emit_device(seen, sink, record);
        done(std::move(lan_result));
        run_gate().leave();
    }
};

std::expected<void, std::string> guarded_lan_discovery(Run& run) {
    try {
        return lan_discovery(run.timeout, run.seen, run.sink, run.options.times);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("discover: worker panicked: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("discover: worker panicked: unknown fault"));
    }
}

std::optional<DiscoveredDevice> guarded_probe(const CloudRegistryDevice& entry, const DiscoveryTimes& times) {
    try {
        return probe_device(entry, times);
    } catch (...) {
        return std::nullopt;   // a failed probe adds nothing
    }
}

}  // namespace

std::vector<DiscoveredDevice> registry_road(const DiscoveryOptions& options) {
    auto listed = fetch_registry_devices(options.registry_url, options.times.registry_limit);
    if (!listed) {
        common::log::warn(kLogTarget, "discover: cloud registry: {}", listed.error());
        return {};
    }
    std::vector<CloudRegistryDevice> entries;
    const auto broadcasts = local_broadcasts();
    size_t left_out = 0;
    for (auto& entry : *listed) {
        // A host name from a remote list would steer our connections anywhere; a local address would turn
        // the probes on this machine or on every host of the network.
        if (!is_ip_literal(entry.ip)) {
            common::log::warn(kLogTarget, "discover: cloud registry: skipping entry {}: not an IP address",
                              common::debug_quote(entry.ip));
        } else if (auto scope = unprobed_scope(entry.ip, broadcasts)) {
            common::log::debug(kLogTarget, "discover: cloud registry: skipping entry {}: {} address",
                               common::debug_quote(entry.ip), *scope);
        } else if (entries.size() == kDiscoveryLimits.registry_probes) {
            ++left_out;
        } else {
            entries.push_back(std::move(entry));
        }
    }
    if (left_out != 0)
        common::log::warn(kLogTarget, "discover: cloud registry: {} more addresses not probed (at most {})", left_out,
                          kDiscoveryLimits.registry_probes);
    std::mutex mutex;
    std::vector<DiscoveredDevice> records;
    std::vector<std::jthread> probes;
    probes.reserve(entries.size());
    // All at once: each probe is bounded by the fixed limits, and so is the whole road.
    for (const auto& entry : entries) {
        try {
            probes.emplace_back([&] {
                auto record = guarded_probe(entry, options.times);
                if (!record) return;
                std::lock_guard lock(mutex);
                records.push_back(std::move(*record));
            });
        } catch (const std::system_error& e) {
            common::log::warn(kLogTarget, "discover: cloud registry: {} addresses not probed: {}",
                              entries.size() - probes.size(), e.what());
            break;
        }
    }
    probes.clear();   // joins
    return records;
}

void start_discovery(std::chrono::milliseconds timeout, DeviceSink sink, DiscoveryOptions options,
                     BlockingSpawner spawn, DiscoveryDone done) {
    auto run = std::make_shared<Run>();
    run->timeout = timeout;
    run->sink = std::move(sink);
    run->options = std::move(options);
    run->done = std::move(done);
    run_gate().enter([run, spawn = std::move(spawn)] {
        spawn([run] {
            run->lan_result = guarded_lan_discovery(*run);
            run->road_done();
        });
        spawn([run] {
            try {
                run->registry_records = registry_road(run->options);
            } catch (const std::exception& e) {
                common::log::warn(kLogTarget, "discover: cloud registry: {}", e.what());
            }
            run->road_done();
        });
    });
}

}  // namespace session
