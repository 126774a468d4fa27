#include <gtest/gtest.h>

#include <limits>

#include "session/discovery/discover_command.hpp"

namespace {

TEST(DiscoveryTimeout, FromTheArgument) {
    using std::chrono::milliseconds;
    struct Case {
        std::optional<uint64_t> arg;
        milliseconds want;
    };
    const Case cases[] = {
        {std::nullopt, milliseconds(5000)},   // absent or null
        {0, milliseconds(0)},
        {1500, milliseconds(1500)},
        // Beyond the duration's range: the longest duration, which the search treats as no end time.
        {std::numeric_limits<uint64_t>::max(), milliseconds::max()},
        {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1, milliseconds::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(session::discovery_timeout(c.arg), c.want);
}

}  // namespace
