#include <gtest/gtest.h>

#include "common/json_tree.hpp"
#include "host/core/event_script.hpp"
#include "host/core/types.hpp"
#include "support/bounded.hpp"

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
TEST(Payload, ValueLimit) {
    auto payload = [](std::string_view unit, std::size_t n) {
        std::string s = R"({"event":"e","payload":[)";
        s.reserve(s.size() + n * (unit.size() + 1) + 1);
        for (std::size_t i = 0; i < n; ++i) s.append(unit).push_back(',');
        s.back() = ']';
        return s + "}";
    };
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {payload("0", 4000), true},
        {payload("\"some text of a few dozen bytes, as pages send\"", 20000), true},
        {payload("[]", 10000), false},
        {payload("{}", 10000), false},
        {payload("\"\"", 10000), false},
        {payload("{\"a\":0}", 10000), false},
        // Many objects in one array: read in linear time (the reader's callback form took minutes here).
        {payload("{\"k\":\"" + std::string(60, 'v') + "\"}", 100000), true},
    };
    for (const auto& c : cases) {
        std::vector<RepeatedMember> got;
        auto v = host::parse_payload(c.text, got);
        EXPECT_EQ(v.has_value(), c.ok) << c.text.substr(0, 40);
        if (!c.ok && !v) {
            EXPECT_TRUE(v.error().starts_with("invalid JSON payload: too many values (more than ")) << v.error();
        }
    }
    // A large body of the costliest small values is refused within a small multiple of its size (the text
    // and its copy included); unbounded, it takes some 30 times its size.
    const std::size_t body_size = std::size_t{64} << 20;
    EXPECT_TRUE(test_support::within_address_space(12 * body_size, [&] {
        std::vector<RepeatedMember> got;
        auto v = host::parse_payload(payload("[]", body_size / 3), got);
        return !v && v.error().starts_with("invalid JSON payload: too many values");
    }));
}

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
        {nested(common::kMaxJsonDepth, '[', ']'), true},
        {nested(common::kMaxJsonDepth + 1, '[', ']'), false},
        {nested(common::kMaxJsonDepth + 1, '{', '}'), false},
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

TEST(Payload, EventScriptsCarryTheEventAndItsPayload) {
    struct Case {
        std::string event;
        nlohmann::json payload;
        std::string want;
    };
    const Case cases[] = {
        {"vyr://parameter", {{"ParameterID", "300"}, {"value", "7"}},
         R"(window.__QM__&&window.__QM__._event("vyr://parameter",{"ParameterID":"300","value":"7"}))"},
        {"a\"b", nullptr, R"(window.__QM__&&window.__QM__._event("a\"b",null))"},
        {"e", {{"t", "line\nquote\" </script>"}}, R"(window.__QM__&&window.__QM__._event("e",{"t":"line\nquote\" </script>"}))"},
        // Text that is not UTF-8 reaches the page as U+FFFD rather than failing the event.
        {"e", {{"t", std::string("a\xff") + "b"}}, "window.__QM__&&window.__QM__._event(\"e\",{\"t\":\"a\xef\xbf\xbd" "b\"})"},
        {"e", nlohmann::json::array({1, 2.5, true}), R"(window.__QM__&&window.__QM__._event("e",[1,2.5,true]))"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::event_script(c.event, c.payload), c.want);
}

TEST(Payload, AnEventScriptCostsAboutOneCopyOfItsPayload) {
    // A large value is written into a buffer sized once: no second copy, no doubling slack.
    const std::string big(8 << 20, 'v');
    const nlohmann::json payload = {{"ParameterID", "4242"}, {"value", big}, {"frameScope", "Write"}};
    const std::string script = host::event_script("vyr://parameter", payload);
    EXPECT_GT(script.size(), big.size());
    EXPECT_LE(script.capacity(), big.size() + big.size() / 8);
}
