// The application's own updates: which package this build needs, its download into the updates folder
// with progress, cancel and signature check, and its installation.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/update_package.hpp"
#include "host/command.hpp"
#include "host/core/file_source.hpp"

namespace desktop {

// Managed state: one download at a time, and the cancel request for it.
struct UpdaterState {
    std::atomic<bool> cancel{false};
    std::atomic<bool> busy{false};
};

// The cache folder of the application: XDG_CACHE_HOME when absolute, else ~/.cache, joined with the
// application's identifier.
std::expected<std::string, std::string> cache_folder(const std::string& identifier);
// The updates folder, created; "cache directory: {}" or "create {}: {}".
std::expected<std::string, std::string> updates_dir(const std::string& identifier);
void clear_updates_dir(const std::string& folder);

// The reply of update_current_version.
std::expected<nlohmann::ordered_json, std::string> current_version(const host::FileSource& assets, const std::string& version);

// One UpdateProgress message as JSON text.
std::string update_progress_json(uint64_t downloaded, uint64_t total);

// The whole download while the busy flag is held (the caller took it); the package path or the failure.
std::expected<std::string, std::string> download_update(UpdaterState& state, const host::FileSource& assets,
                                                        const std::string& identifier,
                                                        const std::function<void(std::string)>& send);

// What follows a successful installation.
struct InstallDone {
    std::optional<std::string> restart_into;   // the replaced AppImage; nothing: the installer was started
};
// Checks the package and installs it (copies the AppImage or starts the installer). Blocks.
std::expected<InstallDone, std::string> install_update(UpdaterState& state, const host::FileSource& assets,
                                                       const std::string& identifier, const std::string& path);

void cmd_update_current_version(const std::shared_ptr<host::CommandCall>& call);
void cmd_update_download(const std::shared_ptr<host::CommandCall>& call);
void cmd_update_cancel(const std::shared_ptr<host::CommandCall>& call);
void cmd_update_install(const std::shared_ptr<host::CommandCall>& call);

}  // namespace desktop
