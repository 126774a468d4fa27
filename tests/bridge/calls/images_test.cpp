// Image probes, data URLs and the decoding writes, PNG output checked by decoding it again.
#include <png.h>

#include "bridge/calls/desktop_reads.hpp"
#include "bridge/calls/images.hpp"
#include "call_fixture.hpp"

namespace calls_test {
namespace {

// Takes ints so that values above 0x7f need no casts at the call, and appends one by one so that
// zero bytes stay in the string.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Gives the first 24 bytes of a PNG: signature, IHDR length and name, then width at offset 16 and
// height at 20. That is enough for a size probe but not for a decoder.
std::string png_header(uint32_t w, uint32_t h) {
    std::string s = bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    // Both numbers go out with the highest byte first, so 640 becomes 00 00 02 80.
    for (uint32_t v : {w, h})
        for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
    return s;
}

TEST(ImageProbe, Formats) {
    using bridge::probe_image_size;
    auto sz = probe_image_size(png_header(640, 480));
    ASSERT_TRUE(sz);
    EXPECT_EQ(sz->width, 640u);
    EXPECT_EQ(sz->height, 480u);
    // 23 bytes lack the last byte of the height, so the probe must give nothing rather than a
    // partial number.
    EXPECT_FALSE(probe_image_size(png_header(1, 1).substr(0, 23)));

    // GIF sizes have the low byte first: 2c 01 is 0x012c, or 300.
    sz = probe_image_size("GIF87a" + bytes({0x2c, 0x01, 0x10, 0x00}));
    ASSERT_TRUE(sz);
    EXPECT_EQ(sz->width, 300u);
    EXPECT_EQ(sz->height, 16u);

    // APP0, then SOF0 with height 0x0102 and width 0x0304.
    std::string jpeg = bytes({0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0, 0, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x01, 0x02,
                              0x03, 0x04, 0x03, 0, 0, 0, 0});
    sz = probe_image_size(jpeg);
    ASSERT_TRUE(sz);
    EXPECT_EQ(sz->width, 0x0304u);
    EXPECT_EQ(sz->height, 0x0102u);
    // 0xc4 lies among the SOF codes but marks a Huffman table, so its bytes must not be taken for
    // a size.
    EXPECT_FALSE(probe_image_size(bytes({0xff, 0xd8, 0xff, 0xc4, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0})));
    // Truncated right after the SOF marker, and a segment length pointing far past the end: no read beyond.
    for (size_t cut = 0; cut <= jpeg.size(); ++cut) {
        std::string part = jpeg.substr(0, cut);
        std::vector<char> exact(part.begin(), part.end());  // heap block of the exact size for ASan
        auto r = probe_image_size(std::string_view(exact.data(), exact.size()));
        // SOF0 starts at offset 8 and the width ends at offset 16. The probe wants one byte more,
        // so 17 bytes still give nothing and 18 give the size.
        EXPECT_EQ(r.has_value(), cut >= 18) << cut;
    }
    // The length 0xfff0 covers the closing ff c0 too, so that pair must not be found as a marker.
    EXPECT_FALSE(probe_image_size(bytes({0xff, 0xd8, 0xff, 0xe1, 0xff, 0xf0, 0, 0, 0, 0, 0, 0, 0xff, 0xc0})));
    EXPECT_FALSE(probe_image_size("RIFF....WEBPVP8 "));
}

using Images = CallTest;

TEST_F(Images, InfoAndDataUrl) {
    put(base + "/a.png", png_header(3, 2) + "rest");
    EXPECT_EQ(ok({"imageFileInfo", {base + "/a.png"}}), R"({"height":2,"path":")" + base + R"(/a.png","width":3})");
    // A missing file is answered with zero sizes, not with an error.
    EXPECT_EQ(ok({"imageFileInfo", {base + "/none.png"}}), R"({"height":0,"path":")" + base + R"(/none.png","width":0})");
    EXPECT_EQ(bridge::image_file_info(base + "/a.png"), R"({"height":2,"path":")" + base + R"(/a.png","width":3})");
    mem.files["/img/e.png"] = png_header(7, 9);
    // The call reaches the in-memory file /img/e.png through its path below the html folder.
    EXPECT_EQ(json::parse(ok({"imageFileInfo", {data + "/html/img/e.png"}}).get<std::string>())["width"], 7);
    EXPECT_EQ(json::parse(bridge::image_file_info(data + "/html/img/e.png"))["width"], 0);  // disk only

    // The upper-case extension must still map to image/jpeg.
    put(base + "/p.JPG", "\xff\xd8");
    EXPECT_EQ(ok({"fileDataUrl", {base + "/p.JPG"}}), "data:image/jpeg;base64,/9g=");
    put(base + "/e.txt", "");
    EXPECT_EQ(ok({"fileDataUrl", {base + "/e.txt"}}), "data:application/octet-stream;base64,");
    EXPECT_EQ(bridge::mime_for_path("x.svg"), "image/svg+xml");
    EXPECT_EQ(bridge::mime_for_path("png"), "image/png");  // no dot: the whole text
    // Only the start is compared, because the reason after the path is left open here.
    EXPECT_EQ(err({"fileDataUrl", {base + "/none.png"}}).rfind("fileDataUrl " + base + "/none.png: ", 0), 0u);
}

TEST_F(Images, HexAndBase64Writes) {
    const std::string p = base + "/out/f.bin";
    // Blanks around the digits are dropped, the wide space U+3000 included, and both letter cases
    // count as digits.
    EXPECT_EQ(ok({"writeFileAbsoluteFromHEXString", {p, " \n00fFa0\u3000"}}), true);
    EXPECT_EQ(slurp(p), bytes({0x00, 0xff, 0xa0}));
    EXPECT_EQ(err({"writeFileAbsoluteFromHEXString", {p, "abc"}}), "hex decode for " + p + ": Odd number of digits");
    // The inner space counts as a character, so five characters fail on length first. With two
    // spaces the length is even and the space itself is reported.
    EXPECT_EQ(err({"writeFileAbsoluteFromHEXString", {p, "ab cd"}}), "hex decode for " + p + ": Odd number of digits");
    EXPECT_EQ(err({"writeFileAbsoluteFromHEXString", {p, "ab  cd"}}),
              "hex decode for " + p + ": Invalid character ' ' at position 2");
    EXPECT_EQ(slurp(p), bytes({0x00, 0xff, 0xa0}));  // untouched by the failures
    EXPECT_EQ(ok({"writeFileAbsoluteFromHEXString", {p, ""}}), true);
    EXPECT_EQ(slurp(p), "");

    // Everything up to the comma is dropped and the line break inside the data is skipped.
    EXPECT_EQ(ok({"writeFileAbsoluteFromBase64", {p, "data:image/png;base64,aGVs\nbG8="}}), true);
    EXPECT_EQ(slurp(p), "hello");
    EXPECT_EQ(err({"writeFileAbsoluteFromBase64", {p, "aGVsbG8"}}).rfind("base64 decode for " + p + ": ", 0), 0u);
    EXPECT_EQ(ok({"writeFileAbsoluteFromBase64", {p, "x,"}}), true);
    EXPECT_EQ(slurp(p), "");
    // f.bin is a regular file and cannot act as a folder, so decoding succeeds and the write
    // fails.
    EXPECT_EQ(err({"writeFileAbsoluteFromBase64", {base + "/out/f.bin/x", "AA=="}}).rfind("write " + base, 0), 0u);
}

// Decodes a PNG file with libpng into RGBA rows.
std::vector<uint8_t> decode_png(const std::string& path, uint32_t& w, uint32_t& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> out;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    // The format must be set before PNG_IMAGE_SIZE is used, since the size depends on it: four
    // bytes per pixel here.
    img.format = PNG_FORMAT_RGBA;
    out.resize(PNG_IMAGE_SIZE(img));
    // A failed read returns no pixels, so a caller comparing contents or size fails too.
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) out.clear();
    w = img.width;
    h = img.height;
    return out;
}

TEST_F(Images, ImageDataWritesRgbaPng) {
    const std::string p = base + "/icons/q.png";
    // Spaces before numbers, a plus sign and one trailing comma are accepted; 2x1 pixels need
    // exactly 8 bytes.
    EXPECT_EQ(ok({"writeFileAbsoluteFromImageData", {p, "2, 1, 255,0,0,255, 0,+128,0,64,"}}), true);
    uint32_t w = 0, h = 0;
    auto px = decode_png(p, w, h);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(px, (std::vector<uint8_t>{255, 0, 0, 255, 0, 128, 0, 64}));

    struct Case { std::string data, want; };
    // The large sizes probe the 64-bit byte count: 2147483648 squared times 4 is 2^64 and
    // overflows, while 2147483647 x 2147483648 x 4 is 2^64 - 2^33 and gets as far as the count
    // check. 0,0 needs no bytes, so it fails only at the PNG header.
    const Case cases[] = {
        {"1,1,255,0,0", "imageData: got 3 bytes for 1x1 RGBA, expected 4"},
        {"1,1,256,0,0,0", "imageData: bad byte \"256\": number too large to fit in target type"},
        {"1,1, x\t,0,0,0", "imageData: bad byte \" x\\t\": invalid digit found in string"},
        {"1,1,\xC2\x85x,0,0,0", "imageData: bad byte \"\\u{85}x\": invalid digit found in string"},
        {"2", "imageData: missing height"},
        {"2,,1", "imageData: bad height: cannot parse integer from empty string"},
        {"4294967296,1", "imageData: bad width: number too large to fit in target type"},
        {"4294967295,4294967295", "imageData: implausible dimensions"},
        {"2147483648,2147483648", "imageData: implausible dimensions"},
        {"2147483647,2147483648", "imageData: got 0 bytes for 2147483647x2147483648 RGBA, expected 18446744065119617024"},
        {"0,0", "png header for " + p + ": "},
    };
    for (const auto& c : cases) {
        auto e = err({"writeFileAbsoluteFromImageData", {p, c.data}});
        // An expected text ending in a colon and a space is only the start of the message.
        if (c.want.ends_with(": ")) {
            EXPECT_EQ(e.rfind(c.want, 0), 0u) << e;
        } else {
            EXPECT_EQ(e, c.want);
        }
    }
    // The failures above left the good image whole.
    EXPECT_EQ(decode_png(p, w, h).size(), 8u);

    // A data URL is written as it is, whatever the extension says.
    EXPECT_EQ(ok({"writeFileAbsoluteFromImageData", {p, "  data:image/jpeg;base64,/9j/"}}), true);
    EXPECT_EQ(slurp(p), bytes({0xff, 0xd8, 0xff}));
}

}  // namespace
}  // namespace calls_test
