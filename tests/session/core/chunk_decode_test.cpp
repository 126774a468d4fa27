// Chunks that server shell commands print: base64 of gzip, read back within a bound.
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "session/core/chunk_decode.hpp"
#include "support/gzip.hpp"

using namespace session;

namespace {

using test_support::gzip;

}  // namespace

TEST(ChunkDecode, DecodeChunk) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data += std::to_string(i * 7919);
    std::string b64 = common::base64_encode(gzip(data));
    // Broken into 76-character lines with CR LF and stray blanks: as if one line.
    std::string lined;
    for (size_t i = 0; i < b64.size(); i += 76) lined += b64.substr(i, 76) + "\r\n \t\f";
    EXPECT_EQ(decode_chunk(lined, data.size()).value(), data);
    // Two members decode one after the other.
    EXPECT_EQ(decode_chunk(common::base64_encode(gzip("ab") + gzip("cd")), 10).value(), "abcd");
    EXPECT_EQ(decode_chunk(common::base64_encode(gzip("")), 0).value(), "");

    struct Bad {
        std::string text;
        size_t bound;
        const char* prefix;
    } bad[] = {
        {"H4sI*AAA", 100, "base64: "},
        {"YWJj", 100, "gzip: "},                                            // "abc" is not gzip
        {common::base64_encode(gzip(data).substr(0, 40)), data.size(), "gzip: "},  // cut short
        {b64, data.size() - 1, "gzip: decompressed data larger than"},         // past the bound
        {common::base64_encode(gzip("ab") + "zz"), 100, "gzip: "},           // trailing garbage
    };
    for (const auto& c : bad) {
        auto r = decode_chunk(c.text, c.bound);
        ASSERT_FALSE(r) << c.prefix;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
}

TEST(ChunkDecode, DecodeChunkStopsAGzipBombEarly) {
    std::string zeros(16u << 20, '\0');  // 16 MiB of zeros packs into a few KiB
    std::string b64 = common::base64_encode(gzip(zeros, 9));
    ASSERT_LT(b64.size(), 200'000u);
    auto r = decode_chunk(b64, 262144);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "gzip: decompressed data larger than 262144 bytes");
}
