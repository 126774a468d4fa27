/*
 * Checks which wallet manager is started for which desktop, and that it is looked for on PATH
 * alone. The fixture's fakes are shell scripts that append their name and arguments to one record,
 * which started() waits for and returns. Since PATH, XDG_CURRENT_DESKTOP and the working folder
 * are process-wide, SetUp saves them and TearDown puts them back.
 */
#include "desktop/wallet_app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

TEST(WalletApp, CandidatesByDesktop) {
    const std::vector<std::string> kde{"kwalletmanager6", "kwalletmanager5", "kwalletmanager", "seahorse"};
    const std::vector<std::string> other{"seahorse", "kwalletmanager6", "kwalletmanager5", "kwalletmanager"};
    // "kde" counts anywhere in the text and in any case, as in x-KDE-plasma, while K-DE does not
    // contain it. The desktop changes the order; neither list drops a candidate.
    for (auto d : {"KDE", "kde", "GNOME:kDe", "x-KDE-plasma"}) EXPECT_EQ(wallet_app_candidates(d), kde) << d;
    for (auto d : {"", "GNOME", "XFCE:K-DE"}) EXPECT_EQ(wallet_app_candidates(d), other) << d;
}

// Fake wallet managers in a folder of their own that record how they were started.
class WalletAppStart : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs at the same time apart, and removing the folder first clears
        // what an aborted run with that id left.
        dir = fs::temp_directory_path() / ("qm-walletapp-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "cwd");
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        saved_cwd = fs::current_path();
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        saved_desktop = desktop ? std::optional<std::string>(desktop) : std::nullopt;
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        if (saved_desktop) ::setenv("XDG_CURRENT_DESKTOP", saved_desktop->c_str(), 1);
        else ::unsetenv("XDG_CURRENT_DESKTOP");
        // A test may have moved into dir, so the working folder is put back before dir is removed.
        fs::current_path(saved_cwd);
        fs::remove_all(dir);
    }
    void fake(const fs::path& folder, const std::string& name) {
        // A line reads name, argument count, colon, arguments, so a start without arguments gives
        // "seahorse 0:". The interpreter has an absolute path, which lets the script run with PATH
        // cut down to one folder.
        test_support::put(folder / name, "#!/bin/sh\necho \"" + name + " $#:$*\" >>\"" + (dir / "started").string() + "\"\n");
        ::chmod((folder / name).c_str(), 0755);
    }
    // The record once its line is complete (the file exists a moment before the line is in it).
    std::string started() {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text = test_support::slurp(dir / "started");
            if (text.ends_with('\n')) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
    fs::path dir;
    std::string saved_path;
    fs::path saved_cwd;
    std::optional<std::string> saved_desktop;
};

TEST_F(WalletAppStart, FirstFoundCandidateStartsWithoutArguments) {
    fake(dir / "bin", "seahorse");
    // Both programs are there, so what starts shows the order: seahorse leads for GNOME, and for
    // KDE kwalletmanager5 is next after the absent kwalletmanager6.
    fake(dir / "bin", "kwalletmanager5");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    ASSERT_TRUE(open_wallet_app());
    EXPECT_EQ(started(), "seahorse 0:\n");

    // The fakes append, so the old line has to go first.
    fs::remove(dir / "started");
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    ASSERT_TRUE(open_wallet_app());
    EXPECT_EQ(started(), "kwalletmanager5 0:\n");
}

TEST_F(WalletAppStart, RelativeEntriesAreNotSearchedAndFlatpakIsTheLastResort) {
    // A program of that name in the working folder, reachable only through an empty or relative entry.
    fake(dir / "cwd", "seahorse");
    fs::current_path(dir / "cwd");
    ::setenv("PATH", (":.:" + (dir / "bin").string()).c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // bin is still empty, so the sole match is in the working folder, and it must not start.
    EXPECT_EQ(open_wallet_app(), std::unexpected(std::string("no wallet app found (Seahorse, KWallet Manager)")));
    EXPECT_FALSE(fs::exists(dir / "started"));

    fake(dir / "bin", "flatpak");
    ASSERT_TRUE(open_wallet_app());
    EXPECT_EQ(started(), "flatpak 2:run org.gnome.seahorse.Application\n");
}

TEST_F(WalletAppStart, SearchOnlyOnTheSetPath) {
    fake(dir / "bin", "seahorse");
    ::chmod((dir / "bin").c_str(), 0755);
    struct Case {
        std::optional<std::string> path;  // nothing: PATH unset
        const char* name;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {(dir / "bin").string(), "seahorse", (dir / "bin" / "seahorse").string()},
        {"/nowhere:" + (dir / "bin").string(), "seahorse", (dir / "bin" / "seahorse").string()},
        {"", "seahorse", std::nullopt},
        // No PATH at all finds nothing, not even what the standard folders hold.
        {std::nullopt, "sh", std::nullopt},
        {std::nullopt, "seahorse", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.path) ::setenv("PATH", c.path->c_str(), 1);
        else ::unsetenv("PATH");
        // A match comes back as its full path, and a folder that does not exist is passed over.
        EXPECT_EQ(find_wallet_program(c.name), c.found) << c.path.value_or("(unset)") << " " << c.name;
    }
}

}  // namespace
}  // namespace desktop
