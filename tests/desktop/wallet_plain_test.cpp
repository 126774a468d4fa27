#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/wallet_service.hpp"
#include "keyring_fixture.hpp"
#include "support/files.hpp"

#ifndef QM_FAKES_DIR
#error "QM_FAKES_DIR must name tests/fakes"
#endif

namespace desktop {
namespace {

// A service that only speaks "plain" would carry secrets in clear: the session is closed and refused.
// Runs in a process of its own (the client's bus connection is per process).
TEST(WalletPlain, PlainOnlyServiceIsRefusedAndItsSessionClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                test_support::PrivateBus bus("qm-plain");
                auto log = (bus.dir() / "calls.log").string();
                bus.start({"/usr/bin/python3", std::string(QM_FAKES_DIR) + "/plain_secret_service.py", log});
                if (!bus.wait_for_name("org.freedesktop.secrets")) {
                    std::fprintf(stderr, "stand-in did not start\n");
                } else {
                    auto c = WalletConnection::open();
                    auto calls = test_support::slurp(log);
                    ok = !c && c.error() == "Secret Service: the service offers no encrypted session" &&
                         calls.find("open plain\n") != std::string::npos &&
                         calls.find("close /org/freedesktop/secrets/session/s1\n") != std::string::npos;
                    std::fprintf(stderr, "%s\n%s", c ? "opened" : c.error().c_str(), calls.c_str());
                }
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// No session bus, and a bus without a Secret Service, give the same sentence.
TEST(WalletPlain, NoProviderOrBus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string none = "Secret Service: no secret service provider or dbus session found";
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            auto c = WalletConnection::open();
            std::fprintf(stderr, "%s\n", c ? "opened" : c.error().c_str());
            std::exit(!c && c.error() == none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                test_support::PrivateBus bus("qm-nosecrets");
                auto c = WalletConnection::open();
                std::fprintf(stderr, "%s\n", c ? "opened" : c.error().c_str());
                ok = !c && c.error() == none;
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace desktop
