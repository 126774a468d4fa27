// The background project saves as named commands: the job is built from the call, then runs on the
// blocking pool.
#pragma once

#include <memory>

#include "host/command.hpp"

namespace bridge {

void cmd_save_project_raw(const std::shared_ptr<host::CommandCall>& c);
void cmd_save_project_async(const std::shared_ptr<host::CommandCall>& c);

}  // namespace bridge
