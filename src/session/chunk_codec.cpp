/*
 * Packs a name with data into a binary payload or a whole frame, and unpacks base64 text that
 * holds gzip data. The payload layout, a length byte, the name and then the data, is written in
 * both chunk_payload and chunk_frame_head, so the two must change together. Decoding runs from
 * decode_chunk to gunzip, which enforces the size limit while it inflates. Errors come back as
 * text whose prefix names the failing stage.
 */
#include "session/chunk_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/buffer_pool.hpp"

namespace session {

kelvo::Value chunk_payload(std::string_view name, std::string_view data) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + name.size() + data.size());
    // One byte holds the length, so a name may have at most 255 bytes. Name "ab" with data "xyz"
    // gives 2, a, b, x, y, z.
    out.push_back(static_cast<std::uint8_t>(name.size() & 0xFF));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    return kelvo::Value::Binary{std::move(out)};
}

// The result is a complete frame only once exactly `data_len` bytes have been appended, because
// the header already counts them.
std::vector<std::uint8_t> chunk_frame_head(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                                           std::size_t data_len) {
    // The header of an empty Binary value, then its length field and check byte set for the real payload.
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(param_id);
    auto head = std::move(f).with_value(kelvo::Value::Binary{}).into_bytes();
    const std::size_t len = 1 + name.size() + data_len;
    auto out = kelvo::take_frame_buffer(kelvo::kHeaderSize + len);
    out.assign(head.begin(), head.end());
    // Least significant byte first: a length of 300 is stored as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
    // Taken after the length is in place and before the payload is added, so neither step can move
    // across this line.
    out[8] = kelvo::checksum(out);
    out.push_back(static_cast<std::uint8_t>(name.size() & 0xFF));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

std::vector<std::uint8_t> chunk_frame(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                                      std::string_view data) {
    auto out = chunk_frame_head(scope, param_id, name, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::expected<std::string, std::string> gunzip(std::string_view in, std::size_t max_bytes) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip format only.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("gzip: out of memory"));
    // Frees the inflate state on each return below; it is set up only after a successful init.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    // Reserves 4 MiB at most, so a generous limit costs no memory up front.
    out.reserve(std::min<std::size_t>(max_bytes, std::size_t(4) << 20));
    char buf[65536];
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = sizeof buf - zs.avail_out;
        // The output never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 100000 and 65536 bytes kept, a further 40000 is more than the 34464 left and fails
        // before being appended.
        if (got > max_bytes - out.size())
            return std::unexpected(fmt::format("gzip: decompressed data larger than {} bytes", max_bytes));
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            // The only successful exit: a member has ended and no input remains. Trailing bytes
            // are read as another member, so stray ones end in an error.
            if (zs.avail_in == 0) return out;
            // Concatenated members decompress one after the other, as gzip itself does.
            if (inflateReset(&zs) != Z_OK) return std::unexpected(std::string("gzip: reset failed"));
            continue;
        }
        if (rc == Z_OK) continue;
        // The output buffer is fresh in each round, so no progress with no input left means that
        // the data was cut short or empty.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) return std::unexpected(std::string("gzip: unexpected end of file"));
        return std::unexpected(fmt::format("gzip: {}", zs.msg ? zs.msg : zError(rc)));
    }
}

std::expected<std::string, std::string> decode_chunk(std::string_view text, std::size_t max_bytes) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    // Servers print one line mostly: the text is packed into a copy only when it holds white space.
    std::string packed;
    if (std::ranges::any_of(text, space)) {
        packed.reserve(text.size());
        for (char c : text)
            if (!space(c)) packed.push_back(c);
        // `packed` is declared outside this block because the view must stay valid through the
        // decoding.
        text = packed;
    }
    auto raw = common::base64_decode(text);
    if (!raw) return std::unexpected("base64: " + raw.error());
    return gunzip(*raw, max_bytes);
}

// White space around the value and ASCII case do not matter, so " YES " is true. An unset, invalid
// or unknown value gives the fallback, or false without one.
bool env_flag(const char* name, std::optional<bool> fallback) {
    const bool dflt = fallback.value_or(false);
    const char* v = std::getenv(name);
    if (!v || !common::is_valid_utf8(v)) return dflt;
    std::string s(common::trim_unicode(v));
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
    if (s == "0" || s == "no" || s == "off" || s == "false") return false;
    return dflt;
}

}  // namespace session
