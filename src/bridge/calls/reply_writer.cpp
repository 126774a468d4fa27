/*
 * Writes a JSON value as compact, pure ASCII text onto the end of the caller's string.
 * append_json_ascii descends through arrays and objects and passes string values and keys to
 * append_json_string_ascii; other kinds go to nlohmann's own dump. The string writer copies plain
 * stretches in bulk, stopping only at a byte that needs an escape, where UTF-8 is decoded and
 * written as UTF-16 units.
 */
#include "bridge/calls/reply_writer.hpp"

#include <cstdint>
#include <cstring>

namespace bridge {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes just the low 16 bits of u, so a code point above U+FFFF has to be split into surrogates
// first.
void append_unit(std::string& out, uint32_t u) {
    char buf[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
    out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at p (1-4), or 0 when it is not valid; cp gets its code point.
size_t utf8_sequence(const unsigned char* p, size_t left, uint32_t& cp) {
    unsigned char b = p[0];
    size_t len;
    uint32_t min;
    if ((b & 0xe0) == 0xc0) { len = 2; cp = b & 0x1f; min = 0x80; }
    else if ((b & 0xf0) == 0xe0) { len = 3; cp = b & 0x0f; min = 0x800; }
    else if ((b & 0xf8) == 0xf0) { len = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (p[k] & 0x3f);
    }
    // min rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
    // Surrogate code points and values past U+10FFFF are refused too.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// Whether none of the eight bytes needs escaping: no control character, quote, backslash or non-ASCII byte.
bool plain_word(const unsigned char* p) {
    uint64_t w;
    // memcpy because p may be unaligned for a 64-bit read.
    std::memcpy(&w, p, 8);
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // Non-zero when some byte of x is zero. XOR with a repeated character turns matching bytes
    // into zero, so one test covers the whole word. A borrow may flag a neighbouring byte as well,
    // but only when a real zero exists, so the yes-or-no answer holds.
    auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    uint64_t below_space = (w - ones * 0x20) & ~w & highs;  // some byte < 0x20 (only meaningful without high bits)
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

}  // namespace

void append_json_string_ascii(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    size_t run = 0;  // start of the pending run of plain characters
    size_t i = 0;
    while (i < n) {
        // Skip plain characters eight at a time.
        while (i + 8 <= n && plain_word(p + i)) i += 8;
        if (i >= n) break;
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // The pending plain run must go out before the escape, or the text would change order.
        out.append(s.data() + run, i - run);
        if (c < 0x80) {
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default: append_unit(out, c);
            }
            ++i;
        } else {
            uint32_t cp = 0;
            size_t len = utf8_sequence(p + i, n - i, cp);
            if (len == 0) {
                append_unit(out, 0xfffd);
                ++i;
            } else {
                if (cp >= 0x10000) {
                    // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D
                    // give d83d and lower ten bits 0x200 give de00.
                    cp -= 0x10000;
                    append_unit(out, 0xd800 + (cp >> 10));
                    append_unit(out, 0xdc00 + (cp & 0x3ff));
                } else {
                    append_unit(out, cp);
                }
                i += len;
            }
        }
        run = i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

void append_json_ascii(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            append_json_string_ascii(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& v : value) {
                if (!first) out.push_back(',');
                first = false;
                append_json_ascii(out, v);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string_ascii(out, k);
                out.push_back(':');
                append_json_ascii(out, v);
            }
            out.push_back('}');
            return;
        }
        default:
            out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace bridge
