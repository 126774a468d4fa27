// The discovery socket tests run inside a private network namespace; where that cannot be made, every test
// skips and says why.
#include <gtest/gtest.h>

#include "netns.hpp"
#include "netns_enter.hpp"

namespace netns {
std::string& unavailable_reason() {
    static std::string reason;
    return reason;
}
}  // namespace netns

int main(int argc, char** argv) {
    netns::unavailable_reason() = netns::enter_private_network(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
