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

TEST(AsciiLower, OnlyAsciiLettersChange) {
    // '@' and '[' sit just outside A-Z; "\xC3\x89" is a capital E with acute accent and stays as it is.
    EXPECT_EQ(common::ascii_lower("AZaz09@[`{ HTTP:Content-Length \xC3\x89 D41D8CD98F00B204E9800998ECF8427E"),
              "azaz09@[`{ http:content-length \xC3\x89 d41d8cd98f00b204e9800998ecf8427e");
    std::string s("Keep-Alive\0X", 12);
    common::ascii_lower_in_place(s);
    EXPECT_EQ(s, std::string("keep-alive\0x", 12));
    static_assert(common::ascii_lower('I') == 'i' && common::ascii_lower('\xC4') == '\xC4');
}

TEST(AsciiIequals, Table) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"Content-Length", "content-length", true},
        {"COOKIE", "cookie", true},
        {"cookie", "cookies", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // non-ASCII letters are not folded
    };
    for (const auto& c : cases) EXPECT_EQ(common::ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
}
