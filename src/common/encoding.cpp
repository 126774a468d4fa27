#include "common/encoding.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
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
    // Padding may only close the text: find where the symbols end.
    size_t pad = 0;
    while (pad < n && pad < 3 && text[n - 1 - pad] == '=') ++pad;
    const size_t body = n - pad;
    for (size_t i = 0; i < body; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (kDecode[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (n % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}.", n));
    // "x===" or a quad of padding only is never canonical.
    if (pad > 2 || (pad > 0 && body % 4 < 2)) return std::unexpected(std::string("Invalid padding"));

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    size_t i = 0;
    for (; i + 4 <= body; i += 4) {
        uint32_t v = static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i])]) << 18 |
                     static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i + 1])]) << 12 |
                     static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i + 2])]) << 6 |
                     static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i + 3])]);
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
        out.push_back(static_cast<char>(v & 0xff));
    }
    size_t tail = body - i;  // 0, 2 or 3 symbols before the padding
    if (tail == 2) {
        uint32_t a = kDecode[static_cast<unsigned char>(text[i])], b = kDecode[static_cast<unsigned char>(text[i + 1])];
        if (b & 0x0f)
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<unsigned char>(text[i + 1]), i + 1));
        out.push_back(static_cast<char>(a << 2 | b >> 4));
    } else if (tail == 3) {
        uint32_t a = kDecode[static_cast<unsigned char>(text[i])], b = kDecode[static_cast<unsigned char>(text[i + 1])],
                 c = kDecode[static_cast<unsigned char>(text[i + 2])];
        if (c & 0x03)
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<unsigned char>(text[i + 2]), i + 2));
        out.push_back(static_cast<char>(a << 2 | b >> 4));
        out.push_back(static_cast<char>((b & 0x0f) << 4 | c >> 2));
    }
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
