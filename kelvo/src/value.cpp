/*
 * Maps wire codes to kinds, compares floating-point values by their bits and renders a Value as
 * text in two styles. Both renderers visit the stored alternative: to_text gives the bare content,
 * while debug_text wraps it in the alternative's name, quotes strings and keeps floats
 * recognisable as floats. The name tables are indexed by number, so their order has to follow the
 * enum and the variant.
 */
#include "kelvo/value.hpp"

#include <bit>

#include <fmt/format.h>

#include "kelvo/text.hpp"

namespace kelvo {

namespace {
// Indexed by the Kind's numeric value, 0 to 13; a new kind needs its entry here and a higher limit
// in kind_from_code.
constexpr const char* kKindNames[] = {"Unknown", "Bool", "Char", "UChar", "Short", "UShort", "Int",
                                      "UInt",    "Long", "ULong", "Float", "Double", "String", "Binary"};
// Indexed by the variant's position, not by Kind. Position 3 reads "Byte" here but "UChar" above.
constexpr const char* kVariantNames[] = {"Unknown", "Bool",  "Char",  "Byte",   "Short",  "UShort", "Int",
                                         "UInt",    "Long",  "ULong", "Float",  "Double", "String", "Binary"};

// The character whose code point is the byte, as UTF-8 (0xE9 gives "é").
std::string latin1_char(std::uint8_t b) {
    std::string s;
    if (b < 0x80) {
        s.push_back(static_cast<char>(b));
    } else {
        // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes C3
        // A9.
        s.push_back(static_cast<char>(0xC0 | (b >> 6)));
        s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    return s;
}
}  // namespace

// Codes above 13 become Unknown, which keeps the result inside the table that kind_name reads
// without a bounds check.
Kind kind_from_code(std::uint8_t code) { return code <= 13 ? static_cast<Kind>(code) : Kind::Unknown; }
const char* kind_name(Kind kind) { return kKindNames[static_cast<int>(kind)]; }

// Comparing bits makes a NaN equal to a NaN with the same bits, and 0.0 differ from -0.0, the
// reverse of == on floats.
bool Value::Float::operator==(const Float& o) const { return std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(o.v); }
bool Value::Double::operator==(const Double& o) const { return std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(o.v); }

std::string Value::to_text() const {
    struct V {
        std::string operator()(const Unknown&) const { return "<unknown>"; }
        std::string operator()(const Bool& x) const { return x.v ? "true" : "false"; }
        std::string operator()(const Char& x) const { return latin1_char(x.v); }
        std::string operator()(const Byte& x) const { return std::to_string(x.v); }
        std::string operator()(const Short& x) const { return std::to_string(x.v); }
        std::string operator()(const UShort& x) const { return std::to_string(x.v); }
        std::string operator()(const Int& x) const { return std::to_string(x.v); }
        std::string operator()(const UInt& x) const { return std::to_string(x.v); }
        std::string operator()(const Long& x) const { return std::to_string(x.v); }
        std::string operator()(const ULong& x) const { return std::to_string(x.v); }
        std::string operator()(const Float& x) const { return float_display(x.v); }
        std::string operator()(const Double& x) const { return float_display(x.v); }
        std::string operator()(const String& x) const { return x.v; }
        std::string operator()(const Binary& x) const {
            // Written by hand: a debug line may show a frame of many megabytes.
            static constexpr char kHex[] = "0123456789ABCDEF";
            // Five places per byte, filled with spaces beforehand: the loop writes four and steps
            // over the fifth, which stays as the separator. The bytes 0A FF give "0x0A 0xFF " with
            // a space at the end, and empty data gives an empty string.
            std::string out(x.v.size() * 5, ' ');
            char* p = out.data();
            for (auto b : x.v) {
                p[0] = '0';
                p[1] = 'x';
                p[2] = kHex[b >> 4];
                p[3] = kHex[b & 0x0F];
                p += 5;
            }
            return out;
        }
    };
    return std::visit(V{}, v_);
}

// A Char shows as its number here, so the byte 0x41 reads "Char(65)" where to_text gives "A"; a
// Double of 1 reads "Double(1.0)".
std::string Value::debug_text() const {
    struct V {
        // Present because std::visit needs a case for every alternative; the early return below
        // handles Unknown, which has no parentheses.
        std::string operator()(const Unknown&) const { return {}; }
        std::string operator()(const Bool& x) const { return x.v ? "true" : "false"; }
        std::string operator()(const Char& x) const { return std::to_string(x.v); }
        std::string operator()(const Byte& x) const { return std::to_string(x.v); }
        std::string operator()(const Short& x) const { return std::to_string(x.v); }
        std::string operator()(const UShort& x) const { return std::to_string(x.v); }
        std::string operator()(const Int& x) const { return std::to_string(x.v); }
        std::string operator()(const UInt& x) const { return std::to_string(x.v); }
        std::string operator()(const Long& x) const { return std::to_string(x.v); }
        std::string operator()(const ULong& x) const { return std::to_string(x.v); }
        std::string operator()(const Float& x) const { return float_debug(x.v); }
        std::string operator()(const Double& x) const { return float_debug(x.v); }
        std::string operator()(const String& x) const { return quoted(x.v); }
        std::string operator()(const Binary& x) const { return fmt::format("[{}]", fmt::join(x.v, ", ")); }
    };
    if (std::holds_alternative<Unknown>(v_)) return "Unknown";
    return fmt::format("{}({})", kVariantNames[v_.index()], std::visit(V{}, v_));
}

}  // namespace kelvo
