// The escaper of event scripts: what a page reads back is the value the JSON serialiser describes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/script_text.hpp"

namespace {

// append_js_string adds to what is in out, so an empty start gives the literal alone, its quotes
// included.
std::string literal(std::string_view s) {
    std::string out;
    host::append_js_string(out, s);
    return out;
}

// Reads a double-quoted JavaScript string literal as the page would (the escapes the escaper writes).
std::string read_literal(const std::string& lit) {
    std::string out;
    EXPECT_TRUE(lit.size() >= 2 && lit.front() == '"' && lit.back() == '"') << lit;
    // Runs between the quotes; writing the bound as i + 1 keeps it right for an empty literal,
    // where size() - 1 would wrap.
    for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
        const char c = lit[i];
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
        // for control bytes.
        EXPECT_FALSE(c == '"' || static_cast<unsigned char>(c) < 0x20) << "raw byte " << int(c) << " at " << i;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const char e = lit[++i];
        switch (e) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        // For \x1f, i stands on the x: the digits are at i + 1 and i + 2, and the loop's own step
        // then leaves the second one.
        case 'x': out.push_back(static_cast<char>(std::stoi(lit.substr(i + 1, 2), nullptr, 16))); i += 2; break;
        default: out.push_back(e);
        }
    }
    return out;
}

// What the JSON serialiser makes of the same bytes (invalid UTF-8 replaced).
std::string serialiser_value(const std::string& s) {
    // The replace handler puts U+FFFD for bad bytes, where the default one throws; parsing the
    // dump undoes the serialiser's escapes.
    return nlohmann::json::parse(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

}  // namespace

TEST(ScriptText, StringsAsLiterals) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text, long enough for whole words", R"("plain text, long enough for whole words")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\x7f\""},
        {"Grüße 東京 \xF0\x9F\x99\x82 \xE2\x80\xA8", "\"Grüße 東京 \xF0\x9F\x99\x82 \xE2\x80\xA8\""},
        // One U+FFFD for every maximal ill-formed subsequence.
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE0\x80!", "\"\xEF\xBF\xBD\xEF\xBF\xBD!\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"ends in \xE2\x82", "\"ends in \xEF\xBF\xBD\""},
        {"\xF0\x9F\x99 x", "\"\xEF\xBF\xBD x\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(literal(c.in), c.want) << c.in;
        // The size is exact and counts quotes and replacements: a, 0xFF, b is 3 bytes in and 1 + 1
        // + 3 + 1 + 1 = 7 out.
        EXPECT_EQ(host::js_string_size(c.in), c.want.size()) << c.in;
    }
}

TEST(ScriptText, EveryTextReadsBackAsTheSerialiserDescribesIt) {
    std::uint32_t x = 7;
    // Unsigned arithmetic wraps modulo 2^32, and with the fixed seed each run draws the same
    // texts, so a failure repeats.
    const auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (int round = 0; round < 3000; ++round) {
        std::string s(next() % 80, '\0');
        const std::uint32_t mix = next() % 4;
        for (auto& c : s) {
            // The low bits of such a generator repeat after a short period (the lowest just
            // alternates), so eight are dropped before the modulo tests.
            const std::uint32_t r = next() >> 8;
            // Mostly plain text, with control bytes, quotes, UTF-8 leads and continuation bytes mixed in.
            if (mix == 0 || r % 8 < 5) c = static_cast<char>('a' + r % 26);
            else if (r % 8 == 5) c = static_cast<char>(r % 0x22);
            else c = static_cast<char>(0x80 + r % 0x80);
        }
        const std::string lit = literal(s);
        ASSERT_EQ(read_literal(lit), serialiser_value(s)) << nlohmann::json(s).dump(-1, ' ', true,
                                                                                   nlohmann::json::error_handler_t::replace);
        ASSERT_EQ(host::js_string_size(s), lit.size());
    }
}

TEST(ScriptText, ValuesAsTheSerialiserWritesThem) {
    const nlohmann::json values[] = {
        nullptr, true, 42, -7, 2.5, 1e100, "text", nlohmann::json::array({1, "two", nullptr, {{"k", "v"}}}),
        {{"ParameterID", "4242"}, {"value", "7"}, {"frameScope", "Write"}, {"nested", {{"a", {1, 2}}}}},
        nlohmann::json::object(), nlohmann::json::array(),
    };
    for (const auto& v : values) {
        // The leading x shows that append_js_text adds to the string and leaves what was there.
        std::string out = "x";
        host::append_js_text(out, v);
        EXPECT_EQ(out, "x" + v.dump()) << v.dump();
        // js_text_size may fall short by up to 24 bytes, and a larger figure passes; the - 1 takes
        // off the x.
        EXPECT_GE(host::js_text_size(v) + 24, out.size() - 1) << v.dump();
    }
}
