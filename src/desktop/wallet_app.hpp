// Starting the desktop's wallet manager so the user can unlock or inspect the wallet.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// The programs to try, in order, for an XDG_CURRENT_DESKTOP value (KDE in any case puts KDE's first).
std::vector<std::string> wallet_app_candidates(std::string_view current_desktop);
// The first candidate found on PATH, started by its absolute path; else Seahorse through Flatpak.
std::expected<void, std::string> open_wallet_app();

}  // namespace desktop
