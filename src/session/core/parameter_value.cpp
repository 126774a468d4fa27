/*
 * Turns page text into ports, ids and typed parameter values, refusing malformed numbers instead
 * of reading a valid prefix. Integers of every width go through parse_int, which checks the syntax
 * first and the caller's range second. Floating-point text must pass float_syntax before the C
 * library converts it in a fixed locale. parse_parameter_value picks the path by type name and
 * falls back to plain text.
 */
#include "session/core/parameter_value.hpp"

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <locale.h>

#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/client.hpp"

namespace session {

namespace {

// Empty text is refused here, which also rejects a lone sign once parse_int has removed it.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Sign and digits, the value's magnitude limited to `max`; none on any other text or when out of range.
std::optional<std::int64_t> parse_int(std::string_view s, bool allow_minus, std::int64_t min, std::int64_t max) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        if (s[0] == '-') {
            // Unsigned types refuse any minus, even "-0".
            if (!allow_minus) return std::nullopt;
            neg = true;
        }
        s.remove_prefix(1);
    }
    // Only one sign was removed, so "+-5" fails here.
    if (!all_digits(s)) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        // The extra one admits the lowest negative value: for a short, "-32768" has the magnitude
        // 32768, one above max. A positive 32768 also gets past this line and is refused by the
        // range check below.
        if (v > max + 1) return std::nullopt;  // stays far from overflow: max is at most 2^32
    }
    if (neg) v = -v;
    if (v < min || v > max) return std::nullopt;
    return v;
}

// Decimal floating-point syntax: sign, digits with an optional point (digits on at least one side), an
// optional exponent; or inf, infinity, nan. No blanks, no hexadecimal.
bool float_syntax(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // The sign is already gone, so "-inf" and "+NaN" pass, in any letter case.
    if (common::ascii_iequals(s, "inf") || common::ascii_iequals(s, "infinity") || common::ascii_iequals(s, "nan"))
        return true;
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    }
    // "5." and ".5" pass; "." and "e5" have no digit and fail.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        // An exponent mark needs digits: "1e" and "1e+" fail.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// strtod in the C locale whatever the process's locale (the toolkit sets it from the environment).
locale_t c_locale() {
    // Created on first use and kept for the life of the process, so callers must not free it.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    auto v = parse_int(text, false, 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// "0" is a valid text and gives port 0; the default is used for text that fails to parse, such as
// "" or "65536".
std::uint16_t parse_port(std::string_view text) {
    auto v = parse_int(common::trim_unicode(text), false, 0, 65535);
    return v ? static_cast<std::uint16_t>(*v) : kelvo::kDefaultPort;
}

std::expected<kelvo::Value, std::string> parse_parameter_value(std::string_view value_type, std::string_view value) {
    // Type names match in any letter case, while error messages keep the caller's spelling.
    const std::string type = common::ascii_lower(value_type);
    auto invalid = [&] {
        return std::unexpected(fmt::format("sendParameterValue: value {} is not a valid {}", common::debug_quote(value),
                                           value_type));
    };
    auto integer = [&](bool signed_type, std::int64_t min, std::int64_t max) { return parse_int(value, signed_type, min, max); };
    using V = kelvo::Value;
    // A bool never fails: other texts, "TRUE" and " 1" included, mean false.
    if (type == "bool" || type == "boolean") return V::Bool{value == "1" || value == "true" || value == "True"};
    if (type == "byte" || type == "char") {
        if (auto v = integer(false, 0, 255)) return V::Byte{static_cast<std::uint8_t>(*v)};
        return invalid();
    }
    if (type == "short") {
        if (auto v = integer(true, -32768, 32767)) return V::Short{static_cast<std::int16_t>(*v)};
        return invalid();
    }
    if (type == "ushort") {
        if (auto v = integer(false, 0, 65535)) return V::UShort{static_cast<std::uint16_t>(*v)};
        return invalid();
    }
    constexpr std::int64_t i32min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t i32max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t u32max = std::numeric_limits<std::uint32_t>::max();
    // Both names have the same 32-bit range and differ only in the type of the resulting value;
    // uint and ulong are paired likewise.
    if (type == "int" || type == "long") {
        auto v = integer(true, i32min, i32max);
        if (!v) return invalid();
        if (type == "int") return V::Int{static_cast<std::int32_t>(*v)};
        return V::Long{static_cast<std::int32_t>(*v)};
    }
    if (type == "uint" || type == "ulong") {
        auto v = integer(false, 0, u32max);
        if (!v) return invalid();
        if (type == "uint") return V::UInt{static_cast<std::uint32_t>(*v)};
        return V::ULong{static_cast<std::uint32_t>(*v)};
    }
    if (type == "float" || type == "double") {
        // Must come first: strtod by itself skips leading blanks, takes hexadecimal and stops
        // quietly at trailing text. After this check the whole text is known to be a number, so no
        // end pointer is needed.
        if (!float_syntax(value)) return invalid();
        // The conversion needs a terminating NUL, which a string_view doesn't promise.
        std::string s(value);
        if (type == "float") return V::Float{strtof_l(s.c_str(), nullptr, c_locale())};
        // Size isn't checked: "1e400" becomes infinity rather than an error.
        return V::Double{strtod_l(s.c_str(), nullptr, c_locale())};
    }
    // An unknown type name lands here too, so a misspelt one sends text and reports nothing.
    return V::String{std::string(value)};
}

}  // namespace session
