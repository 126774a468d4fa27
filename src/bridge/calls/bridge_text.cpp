/*
 * Checks and repairs text encoding for the blocking calls, trying the cheap ASCII test before the
 * full UTF-8 one.
 */
#include "bridge/calls/bridge_text.hpp"

#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace bridge {

bool is_ascii(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size(), i = 0;
    uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    // A byte of 0x80 or more leaves its top bit in acc, since OR never clears one.
    return (acc & 0x8080808080808080ull) == 0;
}

bool is_utf8(std::string_view bytes) { return is_ascii(bytes) || common::is_valid_utf8(bytes); }

std::string show_path(std::string_view path) { return common::lossy_utf8(path); }

}  // namespace bridge
