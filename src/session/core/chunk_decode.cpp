/*
 * Turns base64 text into the bytes of the gzip data it holds. decode_chunk strips white space and
 * decodes the base64, then hands the result to gunzip, which inflates it piece by piece under the
 * size limit.
 */
#include "session/core/chunk_decode.hpp"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace session {

std::expected<std::string, std::string> gunzip(std::string_view in, std::size_t max_bytes) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("gzip: out of memory"));
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    out.reserve(std::min<std::size_t>(max_bytes, std::size_t(4) << 20));
    char buf[65536];
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = sizeof buf - zs.avail_out;
        // The subtraction cannot wrap, as out never grows past max_bytes. With a limit of 100000,
        // a full first piece of 65536 leaves room for 34464.
        if (got > max_bytes - out.size())
            return std::unexpected(fmt::format("gzip: decompressed data larger than {} bytes", max_bytes));
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) return out;
            // Concatenated members decompress one after the other, as gzip itself does.
            if (inflateReset(&zs) != Z_OK) return std::unexpected(std::string("gzip: reset failed"));
            continue;
        }
        if (rc == Z_OK) continue;
        // Input that is empty or cut short ends here: inflate can make no progress and has nothing
        // left to read.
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
        // The view now points into packed, which must therefore outlive the decoding below.
        text = packed;
    }
    auto raw = common::base64_decode(text);
    if (!raw) return std::unexpected("base64: " + raw.error());
    return gunzip(*raw, max_bytes);
}

}  // namespace session
