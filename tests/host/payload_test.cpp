#include <gtest/gtest.h>

#include "host/types.hpp"

using host::RepeatedMember;

TEST(Payload, MembersNamedTwiceInObjectArguments) {
    struct Case {
        const char* text;
        std::vector<RepeatedMember> want;
    };
    const Case cases[] = {
        {R"({"prompt":{"message":"a","yes":"y","cancel":"c"}})", {}},
        {R"({"prompt":{"message":"a","message":"b"}})", {{"prompt", "message"}}},
        {R"({"prompt":{"x":1,"x":2,"yes":"a","yes":"b","yes":"c"},"t":{"k":1,"k":2}})",
         {{"prompt", "x"}, {"prompt", "yes"}, {"t", "k"}}},
        // Deeper objects, objects inside arrays and repeated top-level keys are not arguments' members.
        {R"({"prompt":{"n":{"k":1,"k":2}},"a":[{"k":1,"k":2}]})", {}},
        {R"([{"k":1,"k":2}])", {}},
        {R"({"a":1,"a":2})", {}},
        // Each object argument is looked at on its own.
        {R"({"p":{"k":1},"q":{"k":2}})", {}},
    };
    for (const auto& c : cases) {
        std::vector<RepeatedMember> got;
        auto v = host::parse_payload(c.text, got);
        EXPECT_FALSE(v.is_discarded()) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
    std::vector<RepeatedMember> got;
    EXPECT_TRUE(host::parse_payload("{", got).is_discarded());
}
