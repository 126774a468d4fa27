#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

TEST(LossyUtf8, Table) {
    using namespace std::string_literals;
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "plain", true},
        {"a\0b"s, "a\0b"s, true},                         // NUL is a character, not an error
        {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"a\xFFz", "a" + R + "z", false},
        {"\xC3", R, false},                               // truncated two-byte sequence
        {"\xE2\x82", R, false},                           // maximal subpart: one replacement
        {"\xE2\x82z", R + "z", false},
        {"\xED\xA0\x80", R + R + R, false},               // surrogate: each byte replaced
        {"\xC0\xAF", R + R, false},                       // overlong
        {"\xF4\x90\x80\x80", R + R + R + R, false},       // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(common::lossy_utf8(c.in), c.out) << c.in;
    }
}

TEST(Utf8Cut, EndsOnACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";         // three bytes
    const std::string face = "\xF0\x9F\x98\x80";     // four bytes
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {euro + euro, 5, euro},
        {face + "x", 3, ""},
        {face + "x", 4, face},
    };
    for (const auto& c : cases) EXPECT_EQ(common::utf8_cut(c.in, c.max), c.out) << c.in << " " << c.max;
}
