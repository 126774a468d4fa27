/*
 * Turns byte lists, durations, strings and floating-point numbers into text. Numbers go from a
 * public overload into display or debug, which both screen out infinities and NaN before any
 * digits are laid out. Display keeps fixed notation at every size, while debug switches to an
 * exponent for very large or small magnitudes. No state is kept between calls.
 */
#include "kelvo/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace kelvo {

std::string hex_list(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits and ", " for each byte plus the brackets. Empty input gives "[]".
    out.reserve(2 + bytes.size() * 4);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.append(", ");
        fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
    }
    out.push_back(']');
    return out;
}

namespace {

// "<int>[.<frac>]<unit>" with trailing zeros of the fraction dropped.
std::string decimal_with_unit(std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac) {
        // The zero padding keeps the place value: 50000 at six digits becomes "050000", then "05",
        // so 1'050'000 ns reads "1.05ms" and not "1.5ms".
        std::string f = fmt::format("{:0{}}", frac, frac_digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}

// With no precision given, to_chars writes the shortest digits that read back as the same F, so a
// float must not be widened first: as a double, 0.1f would print 0.10000000149011612.
template <class F>
std::string to_chars_text(F v, std::chars_format fmtk) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, fmtk);
    return std::string(buf, r.ptr);
}

template <class F>
std::string special(F v) {
    // NaN is tested first because it fails v < 0 and would come out as "inf".
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Fixed notation built from the shortest digits that read back to the same number: the library's own fixed
// form prints every digit of the exact binary value instead ("99999999999999991611392" for 1e23).
template <class F>
std::string fixed_shortest(F v) {
    std::string s = to_chars_text(v, std::chars_format::scientific);  // "-d.ddde+XX"
    std::string out;
    std::size_t i = 0;
    if (s[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    // Needs a finite v: "inf" and "nan" have no exponent to find, so callers divert them first.
    auto e = s.find('e');
    std::string digits;
    for (; i < e; ++i)
        if (s[i] != '.') digits.push_back(s[i]);
    // 1.25e+01 has digits "125" and point 2, giving "12.5"; 1.5e-05 has "15" and point -4, giving
    // "0.000015"; 1.5e+02 has point 3, so one zero is added for "150".
    int point = std::stoi(s.substr(e + 1)) + 1;  // digits before the decimal point
    auto n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

template <class F>
std::string display(F v) {
    if (!std::isfinite(v)) return special(v);
    return fixed_shortest(v);
}

template <class F>
std::string debug(F v) {
    if (!std::isfinite(v)) return special(v);
    F mag = std::fabs(v);
    // Zero is kept out of the small range so that it prints as "0.0", not "0e0".
    if (mag >= F(1e16) || (mag != 0 && mag < F(1e-4))) {
        // "1.5e-5" rather than "1.5e-05" or "1.5e+16".
        std::string s = to_chars_text(v, std::chars_format::scientific);
        auto e = s.find('e');
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    std::string s = fixed_shortest(v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Picks the largest unit with a nonzero whole part and keeps the remainder exactly: 999'999 ns is
// "999.999µs", not a rounded "1ms". Negative durations read "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return decimal_with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return decimal_with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return decimal_with_unit(ns / 1'000, ns % 1'000, 3, "\u00B5s");
    return std::to_string(ns) + "ns";
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a negative char would pass the c < 0x20 test and UTF-8 bytes would be
        // escaped.
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            case 0: out.append("\\0"); continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters U+0080 to U+009F.
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string float_display(double v) { return display(v); }
std::string float_display(float v) { return display(v); }
std::string float_debug(double v) { return debug(v); }
std::string float_debug(float v) { return debug(v); }

}  // namespace kelvo
