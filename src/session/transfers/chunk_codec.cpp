/*
 * Lays out one named piece of data as a length byte, the name and the data, either as a Binary
 * value or straight as a frame, and reads boolean environment switches. chunk_frame() appends the
 * data to what chunk_frame_head() built, which gives the same layout as chunk_payload().
 */
#include "session/transfers/chunk_codec.hpp"

#include <cstdlib>
#include <vector>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/buffer_pool.hpp"

namespace session {

kelvo::Value chunk_payload(std::string_view name, std::string_view data) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + name.size() + data.size());
    out.push_back(static_cast<std::uint8_t>(name.size() & 0xFF));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    return kelvo::Value::Binary{std::move(out)};
}

kelvo::Bytes chunk_frame_head(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                              std::size_t data_len) {
    // The header of an empty Binary value, then its length field and check byte set for the real payload.
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(param_id);
    auto head = std::move(f).with_value(kelvo::Value::Binary{}).into_bytes();
    const std::size_t len = 1 + name.size() + data_len;
    auto out = kelvo::take_frame_buffer(kelvo::kHeaderSize + len);
    out.assign(head.begin(), head.end());
    // Little-endian over bytes 4 to 7: a 10-byte name with 289 data bytes gives len 300, stored as
    // 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
    // Computed after the length is set and before the name is added, so it covers the header
    // alone, with its final length.
    out[8] = kelvo::checksum(out);
    out.push_back(static_cast<std::uint8_t>(name.size() & 0xFF));
    kelvo::append(out, name);
    return out;
}

kelvo::Bytes chunk_frame(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                         std::string_view data) {
    auto out = chunk_frame_head(scope, param_id, name, data.size());
    kelvo::append(out, data);
    return out;
}

bool env_flag(const char* name, std::optional<bool> fallback) {
    const bool dflt = fallback.value_or(false);
    const char* v = std::getenv(name);
    if (!v || !common::is_valid_utf8(v)) return dflt;
    const std::string s = common::ascii_lower(common::trim_unicode(v));
    // A recognised value beats the fallback both ways: OFF overrides a true fallback, while maybe
    // leaves it true.
    if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
    if (s == "0" || s == "no" || s == "off" || s == "false") return false;
    return dflt;
}

}  // namespace session
