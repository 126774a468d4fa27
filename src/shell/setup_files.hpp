// The file work of the set-up step, in its order: switch to the html folder on disk, create the working
// folders, read the skin name and title, seed a new project's assets, create the per-user storage
// scaffold and read the saved title-bar mode. Failures are logged and never stop start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/core/disk_or_embedded.hpp"
#include "host/core/embedded_table.hpp"
#include "host/core/file_source.hpp"
#include "roots/roots.hpp"

namespace shell {

struct SetupFiles {
    std::string skin;                      // also stored in roots::active_skin()
    std::optional<std::string> app_title;  // also stored in roots::skin_app_title() when present
    bool integrated_title_bar = false;     // VYRManager/config.json "integratedTitleBar" (true only if boolean true)
};

// `assets` is the application's file source (the DiskOrEmbeddedAssets that reads `ui_dir`); `ui_dir` is
// filled here when the html folder holds index.html. Call once, after roots::Roots::resolve. When the data
// root cannot be used (`data_root_usable` false; the caller has said why), nothing is written under it:
// the working folders and a new project's assets are left out with one line.
SetupFiles prepare_setup_files(const roots::Roots& roots, const host::FileSource& assets, host::UiDirOverride& ui_dir,
                               bool data_root_usable = true);

// Copies the scaffold into `dest`; files under "icons/" go to "icons/<skin>/". Existing files are replaced.
// Each file that cannot be written is logged; the result is how many were not.
size_t seed_from_scaffold(const host::EmbeddedTable& scaffold, const std::string& dest, std::string_view skin);

// The saved title-bar mode from <storage>/VYRManager/config.json; false when unreadable or not a boolean.
// A file that is there but cannot be read as a JSON object is described in `problem` when given.
bool read_integrated_title_bar(const std::string& storage, std::string* problem = nullptr);

}  // namespace shell
