/*
 * Probes image sizes from header bytes, builds data URLs, and turns hexadecimal, base64 or
 * comma-separated pixel text into files. The op_ functions check their arguments in order, stop at
 * the first bad one and pass plain bytes to the helpers. Reads try read_bundle_or_disk first, then
 * the path as given. Writes decode their whole text before the disk is touched: hexadecimal and
 * base64 end in write_bytes_file, while pixels are checked against the stated dimensions and
 * encoded by libpng into a PngSink in memory. No state is kept between calls.
 */
#include "bridge/calls/images.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/calls/bridge_text.hpp"
#include "bridge/calls/desktop_reads.hpp"
#include "bridge/calls/file_ops.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

// The widening to uint32_t comes before the shift: a plain unsigned char would be promoted to int,
// and a first byte of 0x80 or more shifted by 24 would not fit there. The bytes 00 00 01 00 give
// 256.
uint32_t be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t be16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }
// Low byte first, as GIF stores its dimensions: 40 01 in hexadecimal gives 0x0140, which is 320.
uint32_t le16(const unsigned char* p) { return uint32_t{p[1]} << 8 | p[0]; }

// A decimal unsigned number with an optional leading "+", as the web application writes them.
template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view s) {
    // The error texts are part of the reply, since the pixel operation appends them to its own
    // message. An empty text is told apart from a bad digit, and a lone "+" counts as a bad digit.
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        // After an overflow v stops growing but the scan goes on, so a bad digit later in the text
        // wins over the size error. For uint8_t, "256" is too large, while "256x" is an invalid
        // digit.
        if (!overflow) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > std::numeric_limits<T>::max()) overflow = true;
        }
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<T>(v);
}

// Serves as both the error pointer and the write pointer of one encoder run: out collects the PNG
// bytes, err the message of the failure that ended the run.
struct PngSink {
    std::string out;
    std::string err;
};

// libpng requires that an error handler does not return. The message is copied into the sink
// first, because the jump lands in run_png, which destroys the encoder.
void png_on_error(png_structp png, png_const_charp msg) {
    static_cast<PngSink*>(png_get_error_ptr(png))->err = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}
// Replaces libpng's default handler, which would print warnings to stderr; they do not affect the
// result.
void png_on_warning(png_structp, png_const_charp) {}
void png_on_write(png_structp png, png_bytep data, size_t len) {
    static_cast<PngSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), len);
}
// The sink has nothing to flush, but a function must still be given: with a null one libpng falls
// back to its stdio flush and would treat the sink as a FILE.
void png_on_flush(png_structp) {}

// Plain C-style frame for setjmp: nothing here has a destructor.
int run_png(const unsigned char* rgba, uint32_t width, uint32_t height, PngSink* sink) {
    // Returns 0 on success, otherwise the step that failed: 1 header, 2 rows, 3 finish. No jump
    // target exists yet at this point, so a failed creation is reported by a plain return.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_on_error, png_on_warning);
    if (!png) {
        sink->err = "cannot create the encoder";
        return 1;
    }
    png_infop info = png_create_info_struct(png);
    // Changed between setjmp and the jump back, so it has to be volatile; otherwise its value
    // after the jump would be indeterminate and the wrong step could be reported.
    volatile int step = 1;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return step;
    }
    // Checked only after setjmp, because png_error jumps and needs the target in place. The
    // cleanup above accepts a null info.
    if (!info) png_error(png, "cannot create the image header");
    png_set_write_fn(png, sink, png_on_write, png_on_flush);
    png_set_compression_level(png, 6);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive per-row filtering
    png_set_compression_buffer_size(png, 1 << 20);                // fewer, larger IDAT chunks
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);   // the format's own limits, not libpng's 1e6
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    step = 2;
    // Computed in size_t because width * 4 in 32 bits would wrap: a width of 2^30 would give a
    // stride of 0 and each row would repeat the first.
    const size_t stride = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + y * stride);
    step = 3;
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// The decoders' descriptions quote the offending character: the log gets the argument's length instead.
OpError decode_error(std::string_view kind, const std::string& path, const std::string& reason, std::string_view arg) {
    // Builds two texts: the first carries the decoder's reason, the second is the one for the log
    // and describes the argument through content_arg_text.
    return OpError(fmt::format("{} decode for {}: {}", kind, show_path(path), reason),
                   fmt::format("{} decode for {}: not valid {} ({})", kind, show_path(path), kind, content_arg_text(1, arg)));
}

// Accepts bare base64 or a whole data URL: everything up to the last comma is dropped, so
// "data:image/png;base64,QUJD" decodes "QUJD" to the three bytes "ABC". The untouched argument is
// kept in arg for the error text.
OpResult write_from_base64(const std::string& path, std::string_view text) {
    const std::string_view arg = text;
    auto comma = text.rfind(',');
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::string clean;
    if (std::any_of(text.begin(), text.end(), is_space)) {  // copy only when there is something to drop
        clean.reserve(text.size());
        for (char c : text)
            if (!is_space(c)) clean.push_back(c);
        // From here text views clean, which is why clean is declared outside the block: it must
        // live until the decoding is done.
        text = clean;
    }
    auto bytes = common::base64_decode(text);
    if (!bytes) return std::unexpected(decode_error("base64", path, bytes.error(), arg));
    if (auto r = write_bytes_file(path, *bytes); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace

std::optional<ImageSize> probe_image_size(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    // The first chunk of a PNG is IHDR: after the 8-byte signature, the chunk length and its type,
    // the width starts at byte 16 and the height at byte 20, hence the minimum of 24 bytes.
    if (n >= 24 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G')
        return ImageSize{be32(b + 16), be32(b + 20)};
    if (n >= 10 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
        return ImageSize{le16(b + 6), le16(b + 8)};
    if (n >= 12 && b[0] == 0xff && b[1] == 0xd8) {
        // Walks the JPEG segments from just after the two-byte start marker until a frame header
        // turns up.
        size_t i = 2;
        while (i + 9 < n) {  // every read below stays within b[i .. i + 8]
            // Not at a marker: move one byte at a time until the next 0xff. Each turn advances i
            // by at least one, so the loop ends on any input.
            if (b[i] != 0xff) {
                ++i;
                continue;
            }
            unsigned char m = b[i + 1];
            // Frame headers use markers 0xc0 to 0xcf except 0xc4, 0xc8 and 0xcc, which mean other
            // things. After marker, length and one precision byte, the height comes at i + 5 and
            // the width at i + 7.
            if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc)
                return ImageSize{be16(b + i + 7), be16(b + i + 5)};
            // The stored length counts its own two bytes but not the marker, hence the extra 2. A
            // first segment of length 16 moves i from 2 to 20.
            i += 2 + be16(b + i + 2);
        }
    }
    return std::nullopt;
}

// An unknown size is written as 0 by 0, so a caller cannot tell it from an unreadable file. The
// ordered JSON type keeps the keys in the order written here.
std::string image_info_text(std::string_view path, std::optional<ImageSize> size) {
    ImageSize s = size.value_or(ImageSize{});
    nlohmann::ordered_json j{{"height", s.height}, {"path", show_path(path)}, {"width", s.width}};
    return j.dump();
}

// Reads straight from disk, without the fallback to the web application's files that
// op_imageFileInfo has.
std::string image_file_info(std::string_view path) {
    auto bytes = common::read_file(std::string(path));
    return image_info_text(path, bytes ? probe_image_size(*bytes) : std::nullopt);
}

// Goes by the extension alone, in any letter case; the content is not looked at. A path without a
// dot is compared as a whole, so "png" gives image/png, and unknown extensions give
// application/octet-stream.
std::string_view mime_for_path(std::string_view path) {
    auto dot = path.rfind('.');
    const std::string ext = common::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

// The result of creating the folders is dropped because a folder that is really missing makes the
// write below fail, and that error is the one returned.
std::expected<void, std::string> write_bytes_file(const std::string& path, std::string_view bytes) {
    (void)common::create_parent_dirs(path);
    if (auto r = common::write_file_replace(path, bytes); !r)
        return std::unexpected(fmt::format("write {}: {}", show_path(path), common::error_text(r.error())));
    return {};
}

// The caller must pass exactly width * height * 4 bytes: run_png steps through the buffer by the
// dimensions and does not see its length.
std::expected<std::string, std::pair<int, std::string>> encode_rgba_png(std::string_view rgba, uint32_t width,
                                                                         uint32_t height) {
    PngSink sink;
    int failed = run_png(reinterpret_cast<const unsigned char*>(rgba.data()), width, height, &sink);
    if (failed) return std::unexpected(std::pair{failed, sink.err});
    return std::move(sink.out);
}

// Only a bad argument makes this fail. A file that is missing, or is not a known image, still gets
// a reply, with both dimensions 0.
OpResult op_imageFileInfo(const CallContext& ctx, const nlohmann::json& args) {
    auto path = string_arg("imageFileInfo", args, 0);
    if (!path) return std::unexpected(path.error());
    auto bytes = read_bundle_or_disk(*ctx.roots, AssetSource(ctx.assets), *path);
    if (!bytes) {
        if (auto disk = common::read_file(*path)) bytes = std::move(*disk);
    }
    return image_info_text(*path, bytes ? probe_image_size(*bytes) : std::nullopt);
}

OpResult op_fileDataUrl(const CallContext& ctx, const nlohmann::json& args) {
    auto path = string_arg("fileDataUrl", args, 0);
    if (!path) return std::unexpected(path.error());
    auto bytes = read_bundle_or_disk(*ctx.roots, AssetSource(ctx.assets), *path);
    // Unlike in op_imageFileInfo, a file found in neither place is a failure here, with the cause
    // from the disk read.
    if (!bytes) {
        auto disk = common::read_file(*path);
        if (!disk)
            return std::unexpected(
                fmt::format("fileDataUrl {}: {}", show_path(*path), common::error_text(disk.error())));
        bytes = std::move(*disk);
    }
    std::string out = "data:";
    out += mime_for_path(*path);
    out += ";base64,";
    out += common::base64_encode(*bytes);
    return out;
}

OpResult op_writeFileAbsoluteFromHEXString(const CallContext&, const nlohmann::json& args) {
    auto path = string_arg("writeFileAbsoluteFromHEXString", args, 0);
    if (!path) return std::unexpected(path.error());
    auto text = string_arg_view("writeFileAbsoluteFromHEXString", args, 1);
    if (!text) return std::unexpected(text.error());
    // Only whitespace around the digits is trimmed here; the error below gets the untrimmed
    // argument.
    auto bytes = common::hex_decode(trim_unicode(*text));
    if (!bytes) return std::unexpected(decode_error("hex", *path, bytes.error(), *text));
    if (auto r = write_bytes_file(*path, *bytes); !r) return std::unexpected(r.error());
    return true;
}

OpResult op_writeFileAbsoluteFromBase64(const CallContext&, const nlohmann::json& args) {
    auto path = string_arg("writeFileAbsoluteFromBase64", args, 0);
    if (!path) return std::unexpected(path.error());
    auto text = string_arg_view("writeFileAbsoluteFromBase64", args, 1);
    if (!text) return std::unexpected(text.error());
    return write_from_base64(*path, *text);
}

OpResult op_writeFileAbsoluteFromImageData(const CallContext&, const nlohmann::json& args) {
    auto path = string_arg("writeFileAbsoluteFromImageData", args, 0);
    if (!path) return std::unexpected(path.error());
    auto data_arg = string_arg_view("writeFileAbsoluteFromImageData", args, 1);
    if (!data_arg) return std::unexpected(data_arg.error());
    std::string_view data = *data_arg;
    // A data URL may follow leading whitespace and then takes the base64 route. Anything else is
    // read as "width,height,r,g,b,a,...".
    if (trim_unicode_start(data).starts_with("data:")) return write_from_base64(*path, data);

    size_t pos = 0;
    bool done = false;
    // Yields the text between commas, one piece per call. The done flag is needed because the last
    // piece has no comma after it; an empty text still yields one empty piece.
    auto next_piece = [&]() -> std::optional<std::string_view> {
        if (done) return std::nullopt;
        auto comma = data.find(',', pos);
        std::string_view piece = data.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (comma == std::string_view::npos) done = true;
        else pos = comma + 1;
        return piece;
    };
    uint32_t dims[2] = {0, 0};
    const char* names[2] = {"width", "height"};
    for (int k = 0; k < 2; ++k) {
        auto piece = next_piece();
        // Only the height can be missing, since the first call always yields a piece: "5" fails
        // with "missing height", and an empty text with "bad width".
        if (!piece) return std::unexpected(fmt::format("imageData: missing {}", names[k]));
        auto v = parse_unsigned<uint32_t>(trim_unicode(*piece));
        if (!v) return std::unexpected(fmt::format("imageData: bad {}: {}", names[k], v.error()));
        dims[k] = *v;
    }
    const uint64_t w = dims[0], h = dims[1];
    // Two 32-bit dimensions multiplied by 4 can exceed 64 bits, so the product is formed in 128
    // bits and cannot wrap round to a small count that matches the data.
    const unsigned __int128 expected128 = static_cast<unsigned __int128>(w) * h * 4;
    // Every byte takes at least two characters of the text: the buffer is bounded by the text, never by the
    // dimensions the page claims.
    std::string rgba;
    rgba.reserve(static_cast<size_t>(std::min<unsigned __int128>(expected128, data.size() / 2 + 1)));
    while (auto piece = next_piece()) {
        auto t = trim_unicode(*piece);
        // Empty pieces are skipped, so a trailing comma is harmless. With
        // "2,1,255,0,0,255,0,0,0,0" eight bytes are collected, which matches 2 * 1 * 4.
        if (t.empty()) continue;
        auto v = parse_unsigned<uint8_t>(t);
        if (!v)
            return std::unexpected(OpError(fmt::format("imageData: bad byte {}: {}", debug_quote(*piece), v.error()),
                                           fmt::format("imageData: bad byte ({}): {}", content_arg_text(1, data),
                                                       v.error())));
        rgba.push_back(static_cast<char>(*v));
    }
    if (expected128 > std::numeric_limits<uint64_t>::max())
        return std::unexpected(std::string("imageData: implausible dimensions"));
    const uint64_t expected = static_cast<uint64_t>(expected128);
    // This equality is what encode_rgba_png relies on. "0,0" passes it with no bytes and is then
    // refused by libpng as a header error.
    if (rgba.size() != expected)
        return std::unexpected(
            fmt::format("imageData: got {} bytes for {}x{} RGBA, expected {}", rgba.size(), w, h, expected));

    (void)common::create_parent_dirs(*path);
    auto png = encode_rgba_png(rgba, dims[0], dims[1]);
    if (!png) {
        // Indexed by the step number from run_png; the empty first entry stands for 0, which means
        // success and never gets here.
        static constexpr const char* steps[] = {"", "png header", "png data", "png finish"};
        return std::unexpected(fmt::format("{} for {}: {}", steps[png.error().first], show_path(*path), png.error().second));
    }
    // Encoded whole before the file is touched, then put in place through a renamed sibling: a failure never
    // leaves an emptied or half-written image behind.
    if (auto r = common::write_file_replace(*path, *png); !r)
        return std::unexpected(fmt::format("create {}: {}", show_path(*path), common::error_text(r.error())));
    return true;
}

}  // namespace bridge
