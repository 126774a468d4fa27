// The application's fixed description: identity, the main window, the embedded files and the window icon.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "host/app.hpp"
#include "host/core/file_source.hpp"
#include "shell/version.hpp"  // kVersion, generated from the project() line of CMakeLists.txt

namespace shell {

inline constexpr std::string_view kProductName = "Quorvel Manager";
inline constexpr std::string_view kPackageName = "quorvel-manager";
inline constexpr std::string_view kDescription =
    "Quorvel Manager - the web-view desktop shell for the former QtWebKit-based user interface";

// The default window icon: 32 x 32 RGBA, rows from the top (4,096 bytes).
const std::array<uint8_t, 32 * 32 * 4>& default_icon();

struct BuiltConfig {
    host::AppConfig app;                          // `assets` is left for the start-up to fill
    std::unique_ptr<host::FileSource> embedded;   // the embedded web application
};

// Assembles the configuration around the embedded table.
BuiltConfig build_config();

}  // namespace shell
