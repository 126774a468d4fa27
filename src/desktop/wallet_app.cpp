/*
 * Maps the desktop's name to an ordered list of wallet manager names, looks them up on PATH one by
 * one and starts the first that is found. Seahorse through Flatpak is tried only when PATH yields
 * none, and an error text comes back when that fails too.
 */
#include "desktop/wallet_app.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"

namespace desktop {

std::vector<std::string> wallet_app_candidates(std::string_view current_desktop) {
    std::string upper(current_desktop);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; });
    // A substring test, as the variable may hold a colon-separated list: "ubuntu:GNOME" misses,
    // "x:kde" hits. Both lists hold the same four names.
    if (upper.find("KDE") != std::string::npos)
        return {"kwalletmanager6", "kwalletmanager5", "kwalletmanager", "seahorse"};
    return {"seahorse", "kwalletmanager6", "kwalletmanager5", "kwalletmanager"};
}

std::optional<std::string> find_wallet_program(std::string_view name) {
    // The general search falls back to the standard folders; a wallet manager is only looked for on a PATH
    // that is set.
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return common::find_program_in(name, path);
}

std::expected<void, std::string> open_wallet_app() {
    const char* env = std::getenv("XDG_CURRENT_DESKTOP");
    std::string desktop = env && common::is_valid_utf8(env) ? env : "";
    for (const auto& name : wallet_app_candidates(desktop)) {
        auto path = find_wallet_program(name);
        if (!path) continue;
        auto started = common::spawn_reaped(*path, {});
        // A program that is found but fails to start ends the search; later candidates and Flatpak
        // are not tried.
        if (!started) return std::unexpected(fmt::format("{}: {}", name, started.error()));
        return {};
    }
    if (auto flatpak = common::find_program("flatpak")) {
        if (common::spawn_reaped(*flatpak, {"run", "org.gnome.seahorse.Application"})) return {};
    }
    return std::unexpected(std::string("no wallet app found (Seahorse, KWallet Manager)"));
}

}  // namespace desktop
