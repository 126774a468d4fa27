// The application shell's own commands: window chrome, close and exit, the self-test report, the start-up
// file and further instances. All run on the main thread.
#pragma once

#include <memory>

#include "host/command.hpp"

namespace shell {

using CallPtr = std::shared_ptr<host::CommandCall>;

void cmd_exit_app(const CallPtr& c);
void cmd_set_close_prompt(const CallPtr& c);
void cmd_set_window_title(const CallPtr& c);
void cmd_window_action(const CallPtr& c);
void cmd_window_set_integrated_title_bar(const CallPtr& c);
void cmd_open_devtools(const CallPtr& c);
void cmd_smoke_report(const CallPtr& c);
void cmd_take_startup_file(const CallPtr& c);
void cmd_open_new_instance(const CallPtr& c);

}  // namespace shell
