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

}  // namespace
}  // namespace desktop
