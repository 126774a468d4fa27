/*
 * Finds the asset for a request path and chooses the content type it is served with.
 * lookup_asset() decodes the path and tries the exact name, the name with .html, the name as a
 * folder and last the root index.html, so an unknown path gives the start page while the source
 * has one. The type comes from the leading bytes when they are recognised, otherwise from the
 * extension of the requested name.
 */
#include "host/core/asset_lookup.hpp"

#include <array>

#include "common/log.hpp"
#include "common/text.hpp"

namespace host {
namespace {

// The framework's own target, outside quorvel_manager_lib, so the fallback lines stay quiet by default.
constexpr std::string_view kTarget = "host::assets";

// Gives 0 to 15 for a hex digit of either case, and -1 for anything else, which makes the decoder
// keep the percent sign as text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Source keys begin with a slash, so "index.html" and "/index.html" both become "/index.html".
std::string key_of(std::string_view name) {
    if (name.starts_with('/')) return std::string(name);
    std::string k = "/";
    k.append(name);
    return k;
}

struct Signature {
    size_t offset;
    // Entries containing a zero byte state their length, because a view made from a plain literal
    // would end at the first zero.
    std::string_view magic;
    std::string_view mime;
};

// Checked in order; the first match wins. RIFF and ftyp containers are told apart by a second test below.
constexpr std::array<Signature, 22> kSignatures{{
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xff\xd8\xff", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {0, "BM", "image/bmp"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    {0, std::string_view("II*\x00", 4), "image/tiff"},
    {0, std::string_view("MM\x00*", 4), "image/tiff"},
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    {0, "OTTO", "font/otf"},
    {0, "PK\x03\x04", "application/zip"},
    {0, "\x1f\x8b", "application/gzip"},
    {0, "7z\xbc\xaf\x27\x1c", "application/x-7z-compressed"},
    {0, "%PDF-", "application/pdf"},
    {0, "ID3", "audio/mpeg"},
    {0, "OggS", "audio/ogg"},
    {0, "fLaC", "audio/x-flac"},
    {0, "\x1a\x45\xdf\xa3", "video/webm"},
    {0, "SQLite format 3", "application/vnd.sqlite3"},
    {0, std::string_view("\0asm", 4), "application/wasm"},
}};

}  // namespace

// Bytes are collected first and checked as UTF-8 at the end, since one character may span several
// escapes, as in "%C3%A9". An incomplete or invalid escape such as "%4" stays as written.
std::string percent_decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Steps over the two digits, so decoded text is not decoded again: "%2541" gives
                // "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return common::lossy_utf8(out);
}

std::optional<std::string_view> sniff_content_type(std::string_view b) {
    for (const auto& s : kSignatures)
        if (b.size() >= s.offset + s.magic.size() && b.substr(s.offset, s.magic.size()) == s.magic) return s.mime;
    // Bytes 8 to 11 name the content of the container, hence the minimum of 12. An unknown RIFF
    // kind stays unrecognised, while an unknown ftyp brand below counts as MP4 video.
    if (b.size() >= 12 && b.starts_with("RIFF")) {
        auto kind = b.substr(8, 4);
        if (kind == "WEBP") return "image/webp";
        if (kind == "WAVE") return "audio/x-wav";
        if (kind == "AVI ") return "video/x-msvideo";
    }
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
        auto brand = b.substr(8, 4);
        if (brand == "avif") return "image/avif";
        if (brand == "M4A ") return "audio/mp4";
        return "video/mp4";
    }
    return std::nullopt;
}

std::string asset_content_type(std::string_view name, std::string_view bytes) {
    // Names ending in ".svg" skip the signatures and take their type from the table below.
    if (!name.ends_with(".svg")) {
        auto sniffed = sniff_content_type(bytes);
        if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
    }
    // The last dot of the whole name counts, folders included: "v1.2/page" gives the extension
    // "2/page", which matches nothing and ends as text/html.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string_view ext = name.substr(dot + 1);
    struct Ext {
        std::string_view ext, mime;
    };
    static constexpr Ext kTypes[] = {
        {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
        {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
        {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"bin", "application/octet-stream"},
    };
    for (const auto& t : kTypes)
        if (t.ext == ext) return std::string(t.mime);
    return "text/html";
}

std::optional<Asset> lookup_asset(const FileSource& source, std::string_view path) {
    // One trailing slash is dropped, so "/docs/" becomes "docs" and is tried as "/docs",
    // "/docs.html" and "/docs/index.html". The path "/" becomes empty and stands for index.html.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string name = percent_decode_lossy(path);
    if (name.empty())
        name = "index.html";
    else if (name.front() == '/')
        name.erase(0, 1);

    auto found = source.get(key_of(name));
    if (!found) {
        common::log::debug(kTarget, "Asset `{}` not found; fallback to {}.html", name, name);
        found = source.get(key_of(name + ".html"));
    }
    if (!found) {
        common::log::debug(kTarget, "Asset `{}` not found; fallback to {}/index.html", name, name);
        found = source.get(key_of(name + "/index.html"));
    }
    if (!found) {
        common::log::debug(kTarget, "Asset `{}` not found; fallback to index.html", name);
        found = source.get("/index.html");
    }
    if (!found) {
        common::log::error(kTarget, "asset not found: {}", name);
        return std::nullopt;
    }
    Asset a;
    // The name is still the requested one, not the key that matched: "docs" found as
    // "/docs/index.html" has no dot and gets text/html unless its bytes match a signature.
    a.mime_type = asset_content_type(name, *found);
    a.bytes = std::move(*found);
    return a;
}

}  // namespace host
