// Starting the desktop's wallet manager so the user can unlock or inspect the wallet.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// The programs to try, in order, for an XDG_CURRENT_DESKTOP value (KDE in any case puts KDE's first).
std::vector<std::string> wallet_app_candidates(std::string_view current_desktop);
// Where a wallet manager of that name lies on PATH (absolute entries only); without a PATH, nowhere.
std::optional<std::string> find_wallet_program(std::string_view name);
// The first candidate found on PATH, started by its absolute path; else Seahorse through Flatpak.
std::expected<void, std::string> open_wallet_app();

}  // namespace desktop
