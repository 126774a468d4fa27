// ProjectLock: the one lock that owns the project folder; writeFile and clearProject, which take it.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "roots/roots.hpp"

namespace bridge {

using ProjectGuard = std::unique_lock<std::mutex>;

// Takes ProjectLock without waiting for holds (the background save job).
ProjectGuard lock_project();
// Waits for the save holds (at most hold_wait_limit()), then takes ProjectLock.
ProjectGuard wait_project_holds();

// The path rule of writeFile: "/..." through the instance redirection, anything else below the html folder,
// confined to the data root.
std::expected<std::string, std::string> resolve_write_path(const roots::Roots& roots, std::string_view path);

// Writes a text file for writeFile and the save job; the caller holds ProjectLock. The file is replaced
// through a renamed sibling, so a failure leaves the old content whole.
std::expected<void, std::string> write_text_file(const roots::Roots& roots, std::string_view path,
                                                 std::string_view text);

// Empties the instance's project folder except its "assets" folder; creates it when missing. The caller
// holds ProjectLock.
std::expected<void, std::string> clear_project_folder(const roots::Roots& roots);

}  // namespace bridge
