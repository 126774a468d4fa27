/*
 * Builds and reads the texts that wallet items are stored under. The service name becomes a slug,
 * which forms the search key together with the entry and a fixed target. Long values are cut by
 * UTF-16 length; wallet_part_name names the parts, and wallet_header records their count for
 * wallet_header_count to read back.
 */
#include "desktop/wallet_format.hpp"

#include <charconv>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace desktop {
namespace {

bool is_alphanumeric(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // No letter or digit lies between U+0080 and U+00A9, so the property lookups start at U+00AA.
    if (c < 0xaa) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character (one or more characters), as UTF-8.
void append_lower(std::string& out, UChar32 c) {
    UChar src[2];
    int32_t n = 0;
    UBool err = false;
    U16_APPEND(src, n, 2, c, err);
    (void)err;
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(dst, 8, src, n, "", &status);
    if (U_FAILURE(status)) {
        len = n;
        std::copy(src, src + n, dst);
    }
    char buf[32];
    int32_t used = 0;
    UErrorCode st2 = U_ZERO_ERROR;
    u_strToUTF8(buf, sizeof buf, &used, dst, len, &st2);
    if (U_SUCCESS(st2)) out.append(buf, static_cast<size_t>(used));
}

}  // namespace

std::string wallet_service_slug(std::string_view service_name) {
    std::string slug;
    const auto* s = reinterpret_cast<const uint8_t*>(service_name.data());
    const int32_t n = static_cast<int32_t>(service_name.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT gives a negative value for malformed bytes, which then act as separators like
        // punctuation. " A&&B! " gives "a-b": the leading space adds nothing, the second "&" finds
        // a "-" already there, and the trailing one is popped below.
        if (c >= 0 && is_alphanumeric(c)) {
            append_lower(slug, c);
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.empty()) slug = "quorvel-manager";
    return slug;
}

WalletAttributes wallet_item_attributes(std::string_view service_name, std::string_view entry) {
    return {
        {"service", wallet_service_slug(service_name)},
        {"username", std::string(entry)},
        {"target", "default"},
        // The item layout follows the Qt keychain library's; this names that library as the writer.
        {"application", "qtkeychain"},
        {"xdg:schema", "org.qt.keychain"},
        {"server", std::string(service_name)},
        {"user", std::string(entry)},
        {"type", "plaintext"},
    };
}

WalletAttributes wallet_search_attributes(std::string_view service_name, std::string_view entry) {
    auto all = wallet_item_attributes(service_name, entry);
    // Relies on service, username and target being built first. Service names with equal slugs,
    // such as "A B" and "a-b", therefore find the same items.
    all.resize(3);
    return all;
}

std::string wallet_item_label(std::string_view service_name, std::string_view entry) {
    return fmt::format("{} {}", service_name, entry);
}

std::string wallet_part_name(std::string_view entry, size_t index) { return fmt::format("{}#{}", entry, index); }

std::optional<std::string> wallet_name_error(std::string_view entry) {
    if (entry.find('\0') != std::string_view::npos) return std::string("invalid wallet name: it holds U+0000");
    // With digits only, find_last_not_of gives npos and npos + 1 wraps to 0, so "123" counts 3
    // digits of 3 and passes. "key#12" counts 6 - 4 = 2 with "#" before them and is refused;
    // "key#" has no digits and passes.
    const size_t digits = entry.size() - (entry.find_last_not_of("0123456789") + 1);
    if (digits > 0 && digits < entry.size() && entry[entry.size() - digits - 1] == '#')
        return std::string("invalid wallet name: \"#\" and digits at its end are kept for the parts of long values");
    return std::nullopt;
}

namespace {
// A four-byte character needs a surrogate pair, a shorter one a single unit.
size_t lead_units(unsigned char b) { return (b & 0xf8) == 0xf0 ? 2 : 1; }
bool is_lead(unsigned char b) { return (b & 0xc0) != 0x80; }
}  // namespace

size_t utf16_units(std::string_view text) {
    size_t units = 0;
    for (unsigned char b : text)
        if (is_lead(b)) units += lead_units(b);
    return units;
}

// The parts are views into value and must not outlive its storage. An empty value still gives one
// empty part.
std::vector<std::string_view> split_wallet_value(std::string_view value) {
    std::vector<std::string_view> parts;
    size_t start = 0, units = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        auto b = static_cast<unsigned char>(value[i]);
        if (!is_lead(b)) continue;
        size_t u = lead_units(b);
        // The cut falls before a lead byte, so a part can stay short: after 1199 ASCII letters a
        // four-byte character would make 1201 and opens the next part instead.
        if (units + u > kWalletPartUnits) {
            parts.push_back(value.substr(start, i - start));
            start = i;
            units = 0;
        }
        units += u;
    }
    if (start < value.size() || parts.empty()) parts.push_back(value.substr(start));
    return parts;
}

bool is_wallet_header(std::string_view value) { return value.starts_with(kWalletHeaderPrefix); }

uint64_t wallet_header_count(std::string_view header) {
    if (!is_wallet_header(header)) return 0;
    std::string_view digits = header.substr(kWalletHeaderPrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be digits: "3x", "-3" and a number beyond 64 bits all give 0. The count
    // is not held against kWalletMaxParts here.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    return n;
}

std::string wallet_header(size_t parts) { return fmt::format("{}{}", kWalletHeaderPrefix, parts); }

}  // namespace desktop
