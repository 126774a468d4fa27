// Managed states created at start-up for the web proxy (the session and the updater keep their own). The services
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

}  // namespace shell
