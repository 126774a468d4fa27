// The set-up step, run once on the main thread right after the main window is created.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "bridge/calls/call_types.hpp"
#include "host/app.hpp"
#include "host/core/disk_or_embedded.hpp"

namespace shell {

// Fails only when the self-test navigation cannot be dispatched.
std::expected<void, std::string> setup_app(host::App& app, const std::shared_ptr<host::UiDirOverride>& ui_dir);

// What every blocking call receives; complete once the set-up step has published the roots.
const bridge::CallContext& call_context();

}  // namespace shell
