// MD5 digests, the account encoding, and the strict base64 and hexadecimal codecs.
#include <sys/stat.h>

#include "bridge/calls/digests.hpp"
#include "call_fixture.hpp"
#include "common/encoding.hpp"

namespace calls_test {
namespace {

using Digests = CallTest;

// The MD5 values are the well-known ones for the empty text and "abc". MD5 and MD5file take a
// path, MD5string the text itself.
TEST_F(Digests, Md5AndAccountEncoding) {
    put(base + "/empty", "");
    EXPECT_EQ(ok({"MD5", {base + "/empty"}}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ok({"MD5string", {""}}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ok({"MD5string", {"abc"}}), "900150983cd24fb0d6963f7d28e17f72");
    // 3 MiB and three bytes. The block-wise result is compared with the digest of the same bytes
    // taken in one piece, so a block lost or counted twice would show.
    put(base + "/big", std::string(3 << 20, 'x') + "abc");  // spans several read blocks
    EXPECT_EQ(ok({"MD5file", {base + "/big"}}), bridge::md5_hex(bridge::md5_of(slurp(base + "/big"))));
    EXPECT_EQ(err({"MD5", {base + "/none"}}), "MD5 " + base + "/none: No such file or directory");
    EXPECT_EQ(err({"MD5file", {base}}), "MD5 " + base + ": Is a directory");
    // A fifo with no writer and an endless device are refused at once instead of hanging the caller.
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(err({"MD5", {base + "/fifo"}}), "MD5 " + base + "/fifo: Invalid argument");
    EXPECT_EQ(err({"MD5", {"/dev/zero"}}), "MD5 /dev/zero: Invalid argument");
    // Unlike readFile, MD5 does not fall back to the embedded files: the name exists only there
    // and the call still fails.
    mem.files["/only-embedded.js"] = "x";
    EXPECT_EQ(err({"MD5", {data + "/html/only-embedded.js"}}).rfind("MD5 ", 0), 0u);

    EXPECT_EQ(ok({"encodeAccount", {"abc"}}), "kAFQmDzST7DWlj99KOF/cu/s7Q==");
    // For an empty account the result is the base64 form of the 16-byte MD5 of the empty text.
    // "abc" gives 28 characters, which is 16 + 3 = 19 bytes in seven groups of four.
    EXPECT_EQ(ok({"encodeAccount", {""}}), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // "é" is two bytes in UTF-8, so 16 + 2 bytes are encoded. The second 2 only rounds the
    // division up: 20 / 3 = 6 groups, or 24 characters.
    EXPECT_EQ(ok({"encodeAccount", {"é"}}).get<std::string>().size(), 4u * ((16 + 2 + 2) / 3));
}

// An absent `out` means that the input must be refused.
TEST(Encoding, Base64Strictness) {
    using common::base64_decode;
    struct Case { std::string in; std::optional<std::string> out; };
    const Case cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},      // padding required
        {"Zg=", std::nullopt},     // wrong length
        {"Zh==", std::nullopt},    // unused bits set
        {"Zm9=", std::nullopt},    // unused bits set
        {"Z===", std::nullopt},    // excess padding
        {"Zg==Zg==", std::nullopt},
        {"Zm 9v", std::nullopt},   // white space inside
        {"Zm-_", std::nullopt},    // URL-safe alphabet
        {"====", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.in);
        EXPECT_EQ(r.has_value(), c.out.has_value()) << c.in;
        // A mismatch is already reported above, so the values are compared only if both exist.
        if (r && c.out) {
            EXPECT_EQ(*r, *c.out) << c.in;
        }
    }
    // The message gives the symbol as its byte value, 32 for a space, and counts the offset from
    // zero.
    EXPECT_EQ(base64_decode("Zm 9v").error(), "Invalid symbol 32, offset 2.");
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 250 to 255 leave remainders of 1, 2 and 0 on division by three, so each form of
    // padding is met twice.
    for (size_t n = 0; n < 6; ++n) EXPECT_EQ(*base64_decode(common::base64_encode(all.substr(0, 250 + n))), all.substr(0, 250 + n));
}

// Decoding takes either case, encoding writes lower case. Positions in the message count from
// zero.
TEST(Encoding, Hex) {
    EXPECT_EQ(*common::hex_decode("00fFa0"), std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(common::hex_decode("0g").error(), "Invalid character 'g' at position 1");
    EXPECT_EQ(common::hex_decode("abc").error(), "Odd number of digits");
    EXPECT_EQ(common::hex_encode("\x01\xab"), "01ab");
}

}  // namespace
}  // namespace calls_test
