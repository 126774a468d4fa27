// Managed states created at start-up for the web proxy and the updater (the session keeps its own). The services
// that use them fill the slots; the shell only builds them with their initial values.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace shell {

struct WebProxyState {
    std::mutex mutex;
    std::shared_ptr<void> proxy;        // created on first use
};

struct UpdaterState {
    std::atomic<bool> cancel{false};
    std::atomic<bool> busy{false};
};

}  // namespace shell
