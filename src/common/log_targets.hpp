// The program's log targets, each spelled once. The target picks a line's filter in QM_LOG and names its
// source in the log, so these texts are part of the program's interface: change none of them lightly.
#pragma once

#include <string_view>

namespace common::log_target {

inline constexpr std::string_view kApp = "quorvel_manager_lib";
inline constexpr std::string_view kMisc = "quorvel_manager_lib::misc";
inline constexpr std::string_view kPaths = "quorvel_manager_lib::paths";
inline constexpr std::string_view kHost = "quorvel_manager_lib::host";
inline constexpr std::string_view kWindowChrome = "quorvel_manager_lib::window_chrome";
inline constexpr std::string_view kOpenFile = "quorvel_manager_lib::open_file";
inline constexpr std::string_view kUpdater = "quorvel_manager_lib::updater";
inline constexpr std::string_view kSyncScheme = "quorvel_manager_lib::sync_scheme";
inline constexpr std::string_view kFsOps = "quorvel_manager_lib::fs_ops";
inline constexpr std::string_view kDiscover = "quorvel_manager_lib::discover";
inline constexpr std::string_view kVyr = "quorvel_manager_lib::vyr";
inline constexpr std::string_view kVyrCommands = "quorvel_manager_lib::vyr::commands";
inline constexpr std::string_view kVyrTransfer = "quorvel_manager_lib::vyr::transfer";
inline constexpr std::string_view kVyrWebProxy = "quorvel_manager_lib::vyr::web_proxy";
// Lines the pages log through the blocking calls.
inline constexpr std::string_view kPage = "js";

}  // namespace common::log_target
