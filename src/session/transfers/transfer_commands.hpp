// The commands of the transfers: project upload and its cancellation, project download, file copy.
#pragma once

#include <memory>

#include "host/command.hpp"

namespace session {

void cmd_vyr_upload(const std::shared_ptr<host::CommandCall>& c);
void cmd_vyr_upload_cancel(const std::shared_ptr<host::CommandCall>& c);
void cmd_vyr_download(const std::shared_ptr<host::CommandCall>& c);
void cmd_vyr_copy_file(const std::shared_ptr<host::CommandCall>& c);
void cmd_vyr_copy_busy(const std::shared_ptr<host::CommandCall>& c);

}  // namespace session
