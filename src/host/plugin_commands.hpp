// The host's own plug-in commands (event, app, window getters, webview, path, dialog message).
#pragma once

#include "host/app.hpp"

namespace host {

// Runs an allowed plug-in command for the window `caller` and answers through the invocation's responder.
void run_plugin_command(App& app, Window* caller, Invocation&& inv);

}  // namespace host
