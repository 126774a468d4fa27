/*
 * Turns a proposed name into a single path component, then derives numbered variants of it. Clean
 * the name first: the numbering does no checks of its own.
 */
#include "common/download_name.hpp"

#include <fmt/format.h>

#include "common/unicode_text.hpp"

namespace common {

std::string clean_download_name(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string out(trim_unicode(name));
    for (auto& c : out) {
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    // Tested after trimming, so a name of only white space, or one like " .profile", also becomes
    // "download".
    if (out.empty() || out.front() == '.') return "download";
    return out;
}

std::string numbered_download_name(std::string_view cleaned, unsigned i) {
    if (i == 0) return std::string(cleaned);
    auto dot = cleaned.rfind('.');
    std::string_view stem = cleaned, suffix;
    // Only the last dot splits the name: "a.tar.gz" with i = 1 gives "a.tar (1).gz". A dot in
    // first place starts no suffix.
    if (dot != std::string_view::npos && dot > 0) {
        stem = cleaned.substr(0, dot);
        suffix = cleaned.substr(dot);
    }
    return fmt::format("{} ({}){}", stem, i, suffix);
}

}  // namespace common
