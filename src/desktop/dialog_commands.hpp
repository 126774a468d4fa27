// The file-chooser commands of the web application: open, save, folder, read a picked file, and pick a
// background image. A cancelled chooser resolves with "" (never null).
#pragma once

#include <memory>

#include "host/command.hpp"

namespace desktop {

void cmd_dialog_open_file(const std::shared_ptr<host::CommandCall>& c);
void cmd_dialog_save_file(const std::shared_ptr<host::CommandCall>& c);
void cmd_dialog_select_folder(const std::shared_ptr<host::CommandCall>& c);
void cmd_dialog_read_any_file(const std::shared_ptr<host::CommandCall>& c);
void cmd_dialog_select_image(const std::shared_ptr<host::CommandCall>& c);

}  // namespace desktop
