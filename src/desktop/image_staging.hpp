// Background images: the image chooser and the copy of the chosen file into the project's backgrounds
// folder, answered as "../project/assets/img/backgrounds/{name},{width},{height}".
#pragma once

#include <expected>
#include <string>

#include "host/file_chooser.hpp"

namespace desktop {

// Open one file, "Select image", one filter "Images" over the seven image extensions in any case.
host::ChooserRequest image_chooser_request();
// The chosen file's last component as text, every "," replaced by "_"; nothing without a plain name.
std::optional<std::string> staged_image_name(const std::string& path);
// Copies the file at `path` (bytes) into `project_folder`/assets/img/backgrounds under its staged name,
// through a temporary sibling renamed over whatever the name held, and answers the reply text. Blocking.
std::expected<std::string, std::string> stage_background_image(const std::string& path,
                                                               const std::string& project_folder);

}  // namespace desktop
