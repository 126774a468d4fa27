// Managed states created at start-up for the server session, the web proxy and the updater. The services
// that use them fill the slots; the shell only builds them with their initial values.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace shell {

struct VyrState {
    // Shared with the session's tasks.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    std::mutex connection_mutex;
    std::shared_ptr<void> connection;   // the running session; empty when none
    std::mutex host_mutex;
    std::string server_host;
    std::atomic<bool> upload_running{false};
    std::atomic<bool> upload_cancel{false};
};

struct WebProxyState {
    std::mutex mutex;
    std::shared_ptr<void> proxy;        // created on first use
};

struct UpdaterState {
    std::atomic<bool> cancel{false};
    std::atomic<bool> busy{false};
};

}  // namespace shell
