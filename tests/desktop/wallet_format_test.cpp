/*
 * Checks the text rules behind wallet entries: how an application name becomes a service slug,
 * which attributes and labels an item carries, which entry names are refused, and how a long value
 * is cut into parts announced by a header. The tests call free functions on literal strings, so
 * they need no bus or keyring and can run in any order. Part lengths count UTF-16 units although
 * the strings hold UTF-8, so byte length and unit length differ in several cases.
 */
#include "desktop/wallet_format.hpp"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(WalletFormat, ServiceSlug) {
    // Each pair is a name and its slug. A run of other characters becomes one hyphen, with none
    // left at either end, and a name that leaves nothing falls back to the default slug.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Quorvel Manager", "quorvel-manager"},
        {"  --My  App!! 2 ", "my-app-2"},
        {"", "quorvel-manager"},
        {"!!!", "quorvel-manager"},
        {"\xc3\x84rger \xc2\xb2\xe2\x85\xa0", "\xc3\xa4rger-\xc2\xb2\xe2\x85\xb0"},  // Ä, superscript two (No), Ⅰ (Nl) -> ⅰ
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                // İ has a two-character lower case
        {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},              // Σ lowered character by character: no final form
        {"a\xc2\xaa" "b\xc2\xa9" "c", "a\xc2\xaa" "b-c"},        // ª (U+00AA) is alphabetic, © is not
        {"x_y.z", "x-y-z"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(wallet_service_slug(name), slug) << name;
}

TEST(WalletFormat, AttributesAndNames) {
    auto a = wallet_item_attributes("My App", "k");
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"service", "my-app"}));
    EXPECT_EQ(a[4], (std::pair<std::string, std::string>{"xdg:schema", "org.qt.keychain"}));
    EXPECT_EQ(a[5], (std::pair<std::string, std::string>{"server", "My App"}));
    EXPECT_EQ(wallet_search_attributes("My App", "k"),
              (WalletAttributes{{"service", "my-app"}, {"username", "k"}, {"target", "default"}}));
    EXPECT_EQ(wallet_item_label("My App", " k "), "My App  k ");
    EXPECT_EQ(wallet_part_name("abc", 2), "abc#2");
}

TEST(WalletFormat, NamesThatAliasOtherEntriesAreRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after \0, which a plain literal would drop. A name is refused
    // for a U+0000 anywhere, or for ending in # and ASCII digits after any text, even none:
    // "big#007" is refused, while "big#2a" and the Arabic-Indic digit in the list below pass.
    for (std::string bad : {"acct\0other"s, "\0"s, "x\0"s, "big#2"s, "big#0"s, "big#007"s, "#1"s, "a#b#12"s})
        EXPECT_TRUE(wallet_name_error(bad)) << bad;
    for (std::string good : {""s, "notes#v2"s, "big#"s, "big#2a"s, "#"s, "2"s, "12"s, "a#\xd9\xa3"s, "big# 2"s})
        EXPECT_EQ(wallet_name_error(good), std::nullopt) << good;
}

std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(WalletFormat, SplittingCountsUtf16Units) {
    const std::string astral = "\xf0\x9f\x98\x80";  // two units
    struct Case {
        std::string value;
        std::vector<size_t> part_units;
    };
    // 1199 letters plus a two-unit character make 1201 units, so the cut falls before the
    // character and gives 1199 and 2. With one letter fewer the character ends exactly at 1200 and
    // stays in the first part.
    const std::vector<Case> cases = {
        {"", {0}},
        {repeat("a", 1200), {1200}},
        {repeat("a", 1201), {1200, 1}},
        {repeat("a", 1199) + astral, {1199, 2}},              // the astral character moves whole
        {repeat("a", 1198) + astral + "b", {1200, 1}},
        {repeat("\xc3\xa9", 1201), {1200, 1}},                 // two bytes, one unit
        {repeat(astral, 600) + "x", {1200, 1}},
    };
    for (const auto& c : cases) {
        auto parts = split_wallet_value(c.value);
        std::vector<size_t> units;
        std::string joined;
        for (auto p : parts) {
            units.push_back(utf16_units(p));
            joined += p;
        }
        EXPECT_EQ(units, c.part_units) << c.value.size();
        EXPECT_EQ(joined, c.value);
    }
    // 307200 is 256 times 1200. The splitter sets no upper limit itself: one more unit simply
    // yields a 257th part.
    EXPECT_EQ(split_wallet_value(repeat("a", 307200)).size(), 256u);
    EXPECT_EQ(split_wallet_value(repeat("a", 307201)).size(), 257u);
}

TEST(WalletFormat, HeaderCounts) {
    // One leading plus and leading zeros are accepted. Anything else that is not a plain number,
    // or that exceeds 64 bits, counts as 0.
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"\x01parts:2", 2},
        {"\x01parts:+7", 7},
        {"\x01parts:300", 300},
        {"\x01parts:", 0},
        {"\x01parts:+", 0},
        {"\x01parts:++1", 0},
        {"\x01parts:-1", 0},
        {"\x01parts:1x", 0},
        {"\x01parts: 1", 0},
        {"\x01parts:18446744073709551615", 18446744073709551615ull},
        {"\x01parts:18446744073709551616", 0},
        {"\x01parts:007", 7},
    };
    for (const auto& [h, n] : cases) {
        // The prefix alone makes a header, so a malformed count is still a header, with count 0.
        EXPECT_TRUE(is_wallet_header(h));
        EXPECT_EQ(wallet_header_count(h), n) << h;
    }
    EXPECT_FALSE(is_wallet_header("parts:2"));
    EXPECT_FALSE(is_wallet_header("\x01parts"));
    EXPECT_EQ(wallet_header(12), "\x01parts:12");
}

}  // namespace
}  // namespace desktop
