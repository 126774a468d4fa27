/*
 * Converts bytes to and from base64 and hexadecimal text. Both decoders check the length before
 * they convert and return either the whole result or an error text, never a partial result. The
 * base64 decoder runs its main loop without branching on bad symbols and searches for the faulty
 * one only once it knows there is one; the hex decoder stops at the first bad digit.
 */
#include "common/encoding.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    // Zero is the value of 'A', so symbols outside the alphabet need a negative mark.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = make_table();

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string show_char(unsigned char c) {
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("'\\u{{{:x}}}'", c);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits that two symbols carry; the low 4 bits stay zero, as the
        // decoder demands. "M" (77) gives symbols 19 and 16, so "TQ==".
        uint32_t v = b(i) << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    const size_t n = text.size();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Padding may only close the text: find where the symbols end.
    size_t pad = 0;
    while (pad < n && pad < 3 && in[n - 1 - pad] == '=') ++pad;
    const size_t body = n - pad;
    auto bad_symbol = [&]() -> std::string {
        for (size_t i = 0; i < body; ++i)
            if (kDecode[in[i]] < 0) return fmt::format("Invalid symbol {}, offset {}.", in[i], i);
        return {};
    };
    // A bad symbol is reported ahead of a bad length, so the caller hears of the more specific
    // fault and its offset.
    if (n % 4 != 0) {
        if (auto e = bad_symbol(); !e.empty()) return std::unexpected(e);
        return std::unexpected(fmt::format("Invalid input length {}.", n));
    }
    // "x===" or a quad of padding only is never canonical.
    if (pad > 2 || (pad > 0 && body % 4 < 2)) {
        if (auto e = bad_symbol(); !e.empty()) return std::unexpected(e);
        return std::unexpected(std::string("Invalid padding"));
    }

    const size_t full = body / 4;
    const size_t tail = body % 4;  // 0, 2 or 3 symbols before the padding
    // Two tail symbols give one byte and three give two: "TWE=" has full = 0 and tail = 3, so the
    // result has 2 bytes.
    std::string out(full * 3 + (tail ? tail - 1 : 0), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int32_t invalid = 0;  // any symbol outside the alphabet makes this negative
    for (size_t q = 0; q < full; ++q, in += 4, o += 3) {
        int32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
        // Valid values are 0 to 63 and a bad one is -1, so the OR turns negative, and stays so,
        // once any symbol is bad. Bytes written from bad symbols do no harm, as the result is then
        // dropped.
        invalid |= a | b | c | d;
        uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                     static_cast<uint32_t>(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    if (tail) {
        int32_t a = kDecode[in[0]], b = kDecode[in[1]], c = tail == 3 ? kDecode[in[2]] : 0;
        invalid |= a | b | c;
        if (invalid >= 0) {
            // The unused low bits of the last symbol must be zero, or several texts would decode
            // to the same bytes. "QQ==" ends in 16 and passes; "QR==" ends in 17, leaves bit 1 set
            // and is refused at offset 1.
            if (tail == 2 && (b & 0x0f))
                return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", in[1], body - 1));
            if (tail == 3 && (c & 0x03))
                return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", in[2], body - 1));
            o[0] = static_cast<unsigned char>(a << 2 | b >> 4);
            if (tail == 3) o[1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
        }
    }
    // Rescans from the start of the text, since the loop has moved `in` on and kept no offset.
    if (invalid < 0) return std::unexpected(bad_symbol());
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::expected<std::string, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(static_cast<unsigned char>(text[i]));
        // Each digit is checked by itself so that the error names its exact position: "4g" reports
        // 'g' at position 1, while "4a" gives 4 << 4 | 10 = 74.
        if (hi < 0)
            return std::unexpected(fmt::format("Invalid character {} at position {}",
                                               show_char(static_cast<unsigned char>(text[i])), i));
        int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0)
            return std::unexpected(fmt::format("Invalid character {} at position {}",
                                               show_char(static_cast<unsigned char>(text[i + 1])), i + 1));
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

}  // namespace common
