#include "host/core/script_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace host {
namespace {

// The escaped form of every ASCII byte (the byte itself when it needs none), four bytes wide so that it is
// written with one store, and its length.
struct Escape {
    char bytes[4];
    std::uint8_t size;
};
constexpr std::array<Escape, 128> kEscapes = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<Escape, 128> t{};
    for (int b = 0; b < 128; ++b) {
        if (b >= 0x20) t[b] = {{static_cast<char>(b)}, 1};
        else t[b] = {{'\\', 'x', hex[b >> 4], hex[b & 15]}, 4};
    }
    t['"'] = {{'\\', '"'}, 2};
    t['\\'] = {{'\\', '\\'}, 2};
    t['\b'] = {{'\\', 'b'}, 2};
    t['\t'] = {{'\\', 't'}, 2};
    t['\n'] = {{'\\', 'n'}, 2};
    t['\f'] = {{'\\', 'f'}, 2};
    t['\r'] = {{'\\', 'r'}, 2};
    return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of every byte of w that needs attention (a control byte, '"', '\\' or a non-ASCII byte).
// Bytes above the first one flagged may be flagged wrongly (a borrow); the first one flagged is exact.
inline std::uint64_t care_mask(std::uint64_t w) {
    const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (w & kHighs) | below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
}

// The index of the first byte of a word (in memory order) flagged by care_mask.
inline int first_flagged(std::uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(mask) >> 3;
    else return std::countl_zero(mask) >> 3;
}

inline bool byte_needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or, negated, the length of its
// maximal ill-formed prefix that one U+FFFD replaces (at least one byte).
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    int n;
    unsigned char lo = 0x80, hi = 0xBF;   // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < n; ++i) {
        if (p + i >= end) return -i;
        const unsigned char b = p[i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return -i;
    }
    return n;
}

// Walks s: plain bytes are found eight at a time and handed on as whole runs; the others one by one, as long
// as they come. `plain(p, n)`, `ascii(c)` and `sequence(p, n)` (n < 0: an ill-formed subsequence of -n
// bytes) see every byte once, in order.
template <class Plain, class Ascii, class Sequence>
inline void walk(const unsigned char* p, const unsigned char* const end, Plain&& plain, Ascii&& ascii,
                 Sequence&& sequence) {
    for (;;) {
        const unsigned char* run = p;
        for (;;) {
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (const std::uint64_t m = care_mask(w)) {
                    p += first_flagged(m);
                    break;
                }
                p += 8;
                continue;
            }
            while (p < end && !byte_needs_care(*p)) ++p;
            break;
        }
        if (p != run) plain(run, static_cast<std::size_t>(p - run));
        if (p == end) return;
        do {
            const unsigned char c = *p;
            if (c < 0x80) {
                ascii(c);
                ++p;
                continue;
            }
            const int n = utf8_sequence(p, end);
            sequence(p, n);
            p += n > 0 ? n : -n;
        } while (p < end && byte_needs_care(*p));
    }
}

// A value that is not a string, an array or an object, as JSON text.
void append_scalar(std::string& out, const nlohmann::json& v) {
    nlohmann::detail::serializer<nlohmann::json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                   nlohmann::json::error_handler_t::replace);
    s.dump(v, false, false, 0);
}

}  // namespace

std::size_t js_string_size(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = 2;
    walk(
        p, p + s.size(), [&](const unsigned char*, std::size_t k) { n += k; },
        [&](unsigned char c) { n += kEscapes[c].size; },
        [&](const unsigned char*, int k) { n += k > 0 ? static_cast<std::size_t>(k) : 3; });
    return n;
}

void append_js_string(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    const std::size_t old = out.size();
    // Sized exactly, once (with eight bytes of slack for whole-word stores): a big value is not copied again
    // as the text grows.
    out.resize_and_overwrite(old + js_string_size(s) + kJsStringSlack, [&](char* buf, std::size_t) {
        char* dst = buf + old;
        *dst++ = '"';
        while (p < end) {
            // Plain bytes: a whole word is stored and the output moves on by its plain bytes only.
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                const std::uint64_t m = care_mask(w);
                std::memcpy(dst, &w, 8);
                if (m == 0) {
                    p += 8;
                    dst += 8;
                    continue;
                }
                const int k = first_flagged(m);
                p += k;
                dst += k;
            } else if (!byte_needs_care(*p)) {
                *dst++ = static_cast<char>(*p++);
                continue;
            }
            // Bytes that need care, as long as they come.
            do {
                const unsigned char c = *p;
                if (c < 0x80) {
                    std::memcpy(dst, kEscapes[c].bytes, 4);
                    dst += kEscapes[c].size;
                    ++p;
                    continue;
                }
                const int n = utf8_sequence(p, end);
                if (n > 0) {
                    // Two to four bytes, copied without a call.
                    dst[0] = static_cast<char>(p[0]);
                    dst[1] = static_cast<char>(p[1]);
                    if (n > 2) dst[2] = static_cast<char>(p[2]);
                    if (n > 3) dst[3] = static_cast<char>(p[3]);
                    dst += n;
                    p += n;
                } else {
                    std::memcpy(dst, "\xEF\xBF\xBD", 3);
                    dst += 3;
                    p += -n;
                }
            } while (p < end && byte_needs_care(*p));
        }
        *dst++ = '"';
        return static_cast<std::size_t>(dst - buf);
    });
}

std::size_t js_text_size(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::string: return js_string_size(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        std::size_t n = 2;
        for (const auto& item : v) n += js_text_size(item) + 1;
        return n;
    }
    case nlohmann::json::value_t::object: {
        std::size_t n = 2;
        for (const auto& [key, item] : v.items()) n += js_string_size(key) + 2 + js_text_size(item);
        return n;
    }
    default: return 24;
    }
}

void append_js_text(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::string: append_js_string(out, v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            append_js_text(out, item);
        }
        out += ']';
        return;
    }
    case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ',';
            first = false;
            append_js_string(out, key);
            out += ':';
            append_js_text(out, item);
        }
        out += '}';
        return;
    }
    default: append_scalar(out, v); return;
    }
}

}  // namespace host
