/*
 * Trims Unicode white space from the ends of UTF-8 text and builds an escaped, quoted form of a
 * text. The trimmers return views into the caller's bytes, so a result lives no longer than those
 * bytes. They step by whole characters through one small decoder, forward from the start and then
 * backward from the end, while the quoting goes byte by byte.
 */
#include "common/unicode_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace common {
namespace {

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Decodes the character that starts at `i` (valid UTF-8 assumed where it matters); `len` gets its length.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> uint32_t {
        // A continuation byte past the end counts as zero bits, so a cut sequence is not read
        // beyond the view; trim_unicode_start sees the cut because i + len then passes the end.
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3f : 0;
    };
    if (b < 0x80) { len = 1; return b; }
    if ((b & 0xe0) == 0xc0) { len = 2; return (b & 0x1fu) << 6 | cont(1); }
    // E3 80 80 gives 3 << 12 | 0 << 6 | 0 = 0x3000, which is white space.
    if ((b & 0xf0) == 0xe0) { len = 3; return (b & 0x0fu) << 12 | cont(1) << 6 | cont(2); }
    len = 1;  // longer sequences and stray bytes are never white space
    return 0xfffd;
}

// The start of the character that ends just before `end`.
size_t char_start_before(std::string_view s, size_t end) {
    // Needs end > 0. The loop steps back over at most three continuation bytes, as no UTF-8
    // character is longer than four.
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        uint32_t c = decode_at(text, i, len);
        if (!is_white_space(c) || i + len > text.size()) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view trim_unicode(std::string_view text) {
    text = trim_unicode_start(text);
    size_t end = text.size();
    while (end > 0) {
        size_t start = char_start_before(text, end);
        size_t len = 1;
        uint32_t c = decode_at(text, start, len);
        // The decoded length must land exactly on `end`. After "a", the bytes 20 80 decode from
        // the 20 with length 1, one short of `end`, so both stay.
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        auto c = static_cast<unsigned char>(ch);
        // U+0080 to U+009F are control characters as well (C2 80 to C2 9F in UTF-8).
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Bytes from 0x80 up are copied as they are, so multi-byte characters come out
                // whole.
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace common
