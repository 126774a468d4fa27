// Frame layout, value decoding and the text forms of the codec.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <asio/error.hpp>

#include "kelvo/error.hpp"
#include "kelvo/frame.hpp"
#include "kelvo/text.hpp"
#include "test_util.hpp"

using namespace kelvo;
using kelvo_test::hex;
using kelvo_test::unhex;

namespace {

// One expected frame. The bytes text has to match the output form of hex() exactly, upper case
// with single spaces, because the same string is both compared as text and parsed back with
// unhex().
struct Golden {
    const char* name;
    Scope scope;
    std::uint32_t id;
    Value value;
    const char* bytes;
};

// The layout can be read from the heartbeat row: 1010021 is 0xF6965, so its low nibble goes to the
// high half of byte 1 (50), then 96 and F6 follow. Byte 0 holds the kind above the scope. Bytes 4
// to 7 are little-endian, either an inline value or a payload length, and a String length counts
// its closing zero, so "ab" gives 3.
const Golden kGolden[] = {
    {"heartbeat", Scope::Read, 1010021, Value::Byte{0}, "30 50 96 F6 00 00 00 00 00"},
    {"relation", Scope::Write, 1000003, Value::ULong{0x0A0B0C0D}, "91 30 24 F4 0D 0C 0B 0A 71"},
    {"string_ab", Scope::Write, 1010033, Value::String{"ab"}, "C1 10 97 F6 03 00 00 00 B3 61 62 00"},
    {"string_empty", Scope::Read, 0, Value::String{""}, "C0 00 00 00 01 00 00 00 C1 00"},
    {"binary_empty", Scope::Read, 0, Value::Binary{}, "D0 00 00 00 00 00 00 00 D0"},
    {"binary", Scope::Write, 1000002, Value::Binary{{0x01, 0xAB, 0xFF}}, "D1 20 24 F4 03 00 00 00 22 01 AB FF"},
    {"short", Scope::Response, 0x12345, Value::Short{-2}, "42 50 34 12 FE FF 00 00 35"},
    {"ushort", Scope::Read, 7, Value::UShort{65535}, "50 70 00 00 FF FF 00 00 20"},
    {"int", Scope::Write, 1000, Value::Int{-123456}, "61 80 3E 00 C0 1D FE FF 03"},
    {"long", Scope::Response, 5, Value::Long{-1}, "82 50 00 00 FF FF FF FF D2"},
    {"float", Scope::Response, 42, Value::Float{1.5f}, "A2 A0 02 00 00 00 C0 3F FF"},
    {"double", Scope::Write, 42, Value::Double{1.0}, "B1 A0 02 00 08 00 00 00 1B 00 00 00 00 00 00 F0 3F"},
    {"bool", Scope::Write, 1, Value::Bool{true}, "11 10 00 00 01 00 00 00 00"},
    {"char", Scope::Physical, 0xFFFFF, Value::Char{0xE9}, "23 F0 FF FF E9 00 00 00 3A"},
    {"unknown", Scope::Read, 0, Value::Unknown{}, "00 00 00 00 00 00 00 00 00"},
};

}  // namespace

// Each row is checked in both directions, so an encoder and a decoder that share the same mistake
// still fail against the fixed bytes.
TEST(Codec, GoldenBytesEncodeAndDecode) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.name);
        Frame f = Frame::make(g.scope);
        f.set_param_id(g.id);
        // with_value must keep the scope and id set before it and renew the checksum, since the
        // whole frame is compared next.
        f = std::move(f).with_value(g.value);
        EXPECT_EQ(hex(f.bytes()), g.bytes);

        auto raw = unhex(g.bytes);
        Header h;
        std::copy_n(raw.begin(), kHeaderSize, h.begin());
        // The header alone fixes the payload size, so the frame comes back with room for the
        // payload and the caller fills it in afterwards. For a Small frame the copy below moves
        // nothing.
        auto d = Frame::from_header(h);
        ASSERT_TRUE(d);
        std::copy(raw.begin() + kHeaderSize, raw.end(), d->payload().begin());
        EXPECT_EQ(d->payload_len(), raw.size() - kHeaderSize);
        EXPECT_EQ(d->scope(), g.scope);
        // Ids are 20 bits wide on the wire. Every id in the table already fits, so the mask
        // changes none of them.
        EXPECT_EQ(d->param_id(), g.id & 0xFFFFF);
        EXPECT_EQ(d->value(), g.value);
        EXPECT_EQ(*d, f);
    }
}

TEST(Codec, BuildingOperations) {
    EXPECT_EQ(hex(Frame::empty().bytes()), "00 00 00 00 00 00 00 00 00");
    Frame f = Frame::make(Scope::Write);
    // Bit 20 lies outside the id field and is dropped: 0x1F6965 becomes 0xF6965 and must not spill
    // into the neighbouring bits.
    f.set_param_id(0x1F6965);
    EXPECT_EQ(f.param_id(), 0xF6965u);
    f = std::move(f).with_value(Value::Binary{{1, 2, 3}});
    // Nine header bytes plus three of payload.
    EXPECT_EQ(f.bytes().size(), 12u);
    f = std::move(f).with_value(Value::Int{7});  // a Small value drops the payload
    EXPECT_EQ(f.bytes().size(), 9u);
    EXPECT_EQ(f.param_id(), 0xF6965u);
    // The scope sits in byte 0, which the checksum covers, so changing it has to renew the
    // checksum too. The XOR at the end of this test checks that.
    f = std::move(f).with_scope(Scope::Response);
    EXPECT_EQ(f.scope(), Scope::Response);
    EXPECT_EQ(f.value(), Value(Value::Int{7}));
    // Byte 8 is the XOR of the eight bytes before it, so a whole Small frame folds to zero. A
    // payload would break this, because the checksum does not cover it.
    std::uint8_t x = 0;
    for (auto b : f.bytes()) x ^= b;
    EXPECT_EQ(x, 0);
}

TEST(Codec, DecodingEdgeCases) {
    // Builds a frame from hand-written bytes. The strings carry 00 in place of the checksum, which
    // is computed here so that a case can change header bytes freely and still pass validation.
    auto frame_of = [](const char* h) {
        auto raw = unhex(h);
        Header hd;
        std::copy_n(raw.begin(), 9, hd.begin());
        hd[8] = checksum(hd);
        auto f = Frame::from_header(hd);
        // This lambda returns a value, and the ASSERT macros work only in functions returning
        // void, hence EXPECT.
        EXPECT_TRUE(f);
        std::copy(raw.begin() + 9, raw.end(), f->payload().begin());
        return *f;
    };
    // Kind code 14 is Small and Unknown; scope nibble 5 reads as Read.
    auto k14 = frame_of("E5 00 00 00 05 00 00 00 00");
    // The 05 in byte 4 must not be taken for a payload length, as only Big kinds have one.
    EXPECT_FALSE(k14.is_big());
    EXPECT_EQ(k14.kind(), Kind::Unknown);
    EXPECT_EQ(k14.scope(), Scope::Read);
    EXPECT_EQ(k14.payload_len(), 0u);
    EXPECT_EQ(k14.value(), Value(Value::Unknown{}));
    EXPECT_EQ(k14.to_text(), "[Small][scope=Read][kind=Unknown][param_id=0x00000][chk=0xE0][value=<unknown>]");
    // Kind bits in byte 1 make codes above 15: still Unknown and Small.
    auto k27 = frame_of("B0 01 00 00 00 00 00 00 00");
    // The low nibble of byte 1 supplies the upper kind bits: 1 * 16 + 11 = 27. Reading byte 0
    // alone would give 11, a Double with a payload.
    EXPECT_EQ(k27.kind_code(), 27);
    EXPECT_EQ(k27.kind(), Kind::Unknown);
    // Any nonzero inline value is expected to count as true, here 2.
    EXPECT_EQ(frame_of("10 00 00 00 02 00 00 00 00").value(), Value(Value::Bool{true}));
    // All trailing zeros are stripped, not just one.
    EXPECT_EQ(frame_of("C0 00 00 00 04 00 00 00 00 61 62 00 00").value(), Value(Value::String{"ab"}));
    // A zero inside the text is kept, and a missing terminator is accepted.
    EXPECT_EQ(frame_of("C0 00 00 00 03 00 00 00 00 61 00 62").value(), Value(Value::String{std::string("a\0b", 3)}));
    // FF can never occur in UTF-8, and such text decodes to an empty string instead of failing.
    EXPECT_EQ(frame_of("C0 00 00 00 02 00 00 00 00 FF 00").value(), Value(Value::String{""}));
    // A short Double payload reads only what is there.
    EXPECT_EQ(frame_of("B0 00 00 00 02 00 00 00 00 00 00").value(), Value(Value::Double{0.0}));
}

TEST(Codec, HeaderValidation) {
    // The heartbeat header, whose bytes XOR to 00, with 01 as its checksum.
    Header bad{0x30, 0x50, 0x96, 0xF6, 0, 0, 0, 0, 0x01};
    EXPECT_FALSE(Frame::from_header(bad));
    EXPECT_EQ(Frame::decode_header(bad).error(), HeaderError::BadChecksum);
    // A Binary header announcing more than the ceiling is refused before anything is allocated.
    Header big{0xD0, 0, 0, 0, 0x01, 0x00, 0x00, 0x04, 0};
    big[8] = checksum(big);
    EXPECT_EQ(Frame::decode_header(big).error(), HeaderError::TooLarge);
    // Exactly 0x04000000 bytes, or 64 MiB, is still accepted, which pins the limit as inclusive.
    Header at_limit{0xD0, 0, 0, 0, 0x00, 0x00, 0x00, 0x04, 0};
    at_limit[8] = checksum(at_limit);
    auto ok = Frame::decode_header(at_limit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->payload().size(), kMaxPayload);
}

// Compares the plain text of a value with its debug text, which adds the type name, quotes and
// escapes.
TEST(Codec, DisplayText) {
    struct Case { Value v; std::string text; std::string debug; };
    // Plain text never uses an exponent, while debug text switches to one for very large or small
    // numbers and otherwise keeps a decimal point: 1e16 gives 10000000000000000 and 1e16, but 1.0
    // gives 1 and 1.0. Char is a code point written as UTF-8, and each Binary byte is followed by
    // a space, the last one included.
    const std::vector<Case> cases = {
        {Value::Unknown{}, "<unknown>", "Unknown"},
        {Value::Bool{true}, "true", "Bool(true)"},
        {Value::Bool{false}, "false", "Bool(false)"},
        {Value::Char{65}, "A", "Char(65)"},
        {Value::Char{0xE9}, "\xC3\xA9", "Char(233)"},
        {Value::Byte{5}, "5", "Byte(5)"},
        {Value::Short{-300}, "-300", "Short(-300)"},
        {Value::UShort{65535}, "65535", "UShort(65535)"},
        {Value::Int{-2147483647 - 1}, "-2147483648", "Int(-2147483648)"},
        {Value::UInt{4294967295u}, "4294967295", "UInt(4294967295)"},
        {Value::Long{-7}, "-7", "Long(-7)"},
        {Value::ULong{7}, "7", "ULong(7)"},
        {Value::Double{1.0}, "1", "Double(1.0)"},
        {Value::Double{0.1}, "0.1", "Double(0.1)"},
        {Value::Double{1e21}, "1000000000000000000000", "Double(1e21)"},
        {Value::Double{-0.0}, "-0", "Double(-0.0)"},
        {Value::Double{1e16}, "10000000000000000", "Double(1e16)"},
        {Value::Double{1.5e-5}, "0.000015", "Double(1.5e-5)"},
        {Value::Double{123.25}, "123.25", "Double(123.25)"},
        // Large and tiny magnitudes: the shortest digits, padded with zeros, never the exact binary expansion.
        {Value::Double{1e23}, "100000000000000000000000", "Double(1e23)"},
        {Value::Double{123456789012345680000.0}, "123456789012345680000", "Double(1.2345678901234568e20)"},
        {Value::Double{-2.5e-7}, "-0.00000025", "Double(-2.5e-7)"},
        {Value::Double{5e-324}, "0." + std::string(323, '0') + "5", "Double(5e-324)"},
        {Value::Float{3.4028235e38f}, "340282350000000000000000000000000000000", "Float(3.4028235e38)"},
        {Value::Float{123456790.0f}, "123456790", "Float(123456790.0)"},
        {Value::Double{std::numeric_limits<double>::quiet_NaN()}, "NaN", "Double(NaN)"},
        {Value::Double{std::numeric_limits<double>::infinity()}, "inf", "Double(inf)"},
        {Value::Double{-std::numeric_limits<double>::infinity()}, "-inf", "Double(-inf)"},
        {Value::Float{0.1f}, "0.1", "Float(0.1)"},
        {Value::Float{1e-5f}, "0.00001", "Float(1e-5)"},
        {Value::Float{2.0f}, "2", "Float(2.0)"},
        {Value::String{"h\u00E9 \"x\"\\"}, "h\u00E9 \"x\"\\", "String(\"h\u00E9 \\\"x\\\"\\\\\")"},
        {Value::String{std::string("a\n\t\0\x1b", 5)}, std::string("a\n\t\0\x1b", 5), "String(\"a\\n\\t\\0\\u{1b}\")"},
        {Value::Binary{{1, 171}}, "0x01 0xAB ", "Binary([1, 171])"},
        {Value::Binary{{1, 2, 255}}, "0x01 0x02 0xFF ", "Binary([1, 2, 255])"},
        {Value::Binary{}, "", "Binary([])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.v.to_text(), c.text);
        EXPECT_EQ(c.v.debug_text(), c.debug);
    }
}

TEST(Codec, FrameText) {
    Frame hb = Frame::make(Scope::Read);
    hb.set_param_id(1010021);
    hb = std::move(hb).with_value(Value::Byte{0});
    // A Byte value is shown under its wire kind, UChar. The id is padded to five hex digits, the
    // full 20 bits.
    EXPECT_EQ(hb.to_text(), "[Small][scope=Read][kind=UChar][param_id=0xF6965][chk=0x00][value=0]");
    Frame s = Frame::make(Scope::Write);
    s.set_param_id(1010033);
    s = std::move(s).with_value(Value::String{"hello"});
    // The length is 6, five letters and the closing zero, so the checksum is C1 ^ 10 ^ 97 ^ F6 ^
    // 06 = B6.
    EXPECT_EQ(s.to_text(), "[Big][scope=Write][kind=String][param_id=0xF6971][chk=0xB6][value=hello]");
    EXPECT_EQ(s.header_text(), "[Big][scope=Write][kind=String][param_id=0xF6971][chk=0xB6]");
    EXPECT_EQ(std::string(kind_name(Kind::UChar)), "UChar");
    EXPECT_EQ(std::string(scope_name(Scope::Physical)), "Physical");
}

TEST(Codec, ErrorAndHelperTexts) {
    // 111 is the Linux number for a refused connection, so this text holds on that platform.
    EXPECT_EQ(KelvoError::io(std::make_error_code(std::errc::connection_refused)).to_text(),
              "I/O error: Connection refused (os error 111)");
    // End of stream has its own wording and carries no system error number.
    EXPECT_EQ(KelvoError::io(asio::error::eof).to_text(), "I/O error: early eof");
    EXPECT_EQ(KelvoError::disconnected("actor shut down").to_text(), "Disconnected: actor shut down");
    EXPECT_EQ(KelvoError::invalid_frame("x").to_text(), "Invalid frame: x");
    EXPECT_EQ(KelvoError::auth_failed("server: max clients reached").to_text(),
              "Authentication failed: server: max clients reached");
    std::vector<std::uint8_t> b{0x0A, 0xFF, 0x00};
    EXPECT_EQ(hex_list(b), "[0A, FF, 00]");
    EXPECT_EQ(hex_list({}), "[]");
    using namespace std::chrono;
    // The largest unit that gives at least 1 is chosen, up to seconds, and trailing zeros are cut:
    // 2500 microseconds become 2.5ms, while 180 seconds do not turn into minutes.
    EXPECT_EQ(duration_text(milliseconds(10503)), "10.503s");
    EXPECT_EQ(duration_text(seconds(180)), "180s");
    EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
    EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
    EXPECT_EQ(duration_text(microseconds(2500)), "2.5ms");
}
