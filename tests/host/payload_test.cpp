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
        EXPECT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
    std::vector<RepeatedMember> got;
    EXPECT_EQ(host::parse_payload("{", got).error(), "invalid JSON payload");
}

// Deep nesting is refused while it is read: nothing may later walk such a value recursively (the writer
// that sends an emitted payload back to the pages overflowed the stack at 60,000 levels).
TEST(Payload, NestingLimit) {
    auto nested = [](std::size_t levels, char open, char close) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
        s += "1";
        s += std::string(levels, close);
        return s;
    };
    const std::string too_deep = "invalid JSON payload: nested deeper than 128 levels";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nested(host::kMaxJsonDepth, '[', ']'), true},
        {nested(host::kMaxJsonDepth + 1, '[', ']'), false},
        {nested(host::kMaxJsonDepth + 1, '{', '}'), false},
        {"{\"event\":\"e\",\"payload\":" + nested(60000, '[', ']') + "}", false},
        // Brackets inside strings are text, not nesting.
        {"{\"t\":\"" + std::string(1000, '[') + "\"}", true},
    };
    for (const auto& c : cases) {
        std::vector<RepeatedMember> got;
        auto v = host::parse_payload(c.text, got);
        if (c.ok) {
            ASSERT_TRUE(v.has_value()) << c.text.size();
            EXPECT_NO_THROW((void)v->dump());
        } else {
            ASSERT_FALSE(v.has_value()) << c.text.size();
            EXPECT_EQ(v.error(), too_deep);
        }
    }
}
