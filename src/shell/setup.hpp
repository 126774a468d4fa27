// The set-up step, run once on the main thread right after the main window is created.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/calls/call_types.hpp"
#include "host/app.hpp"
#include "host/core/disk_or_embedded.hpp"

namespace shell {

// Fails only when the self-test navigation cannot be dispatched.
std::expected<void, std::string> setup_app(host::App& app, const std::shared_ptr<host::UiDirOverride>& ui_dir);

// The bridge self-test page: shown, and served at all, only in self-test mode (VYR_SMOKE_TEST set).
inline constexpr std::string_view kSelfTestPage = "__bridge_smoke.html";
bool smoke_test_requested();

// What every blocking call receives; complete once the set-up step has published the roots.
const bridge::CallContext& call_context();

}  // namespace shell
