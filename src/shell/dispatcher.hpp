// Routes every named command of the web application: argument and state extraction, then the command's
// routine on the main thread or as a task of the runtime.
#pragma once

#include "host/app.hpp"
#include "host/core/types.hpp"

namespace shell {

// False when the name is not one of the program's commands (the host then answers "Command {} not found").
bool dispatch_command(host::App& app, host::Invocation&& inv);

}  // namespace shell
