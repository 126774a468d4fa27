/*
 * Turns a filter text into chooser filters, and a path into a starting folder and a proposed file
 * name. The text is cut into pieces, each piece into a name and pattern tokens, and each token is
 * stripped to its bare extension; only add_dialog_filters then rewrites the letters for matching
 * in any case. Pieces that yield no extension vanish without an error. The functions share no
 * state, but the folder checks ask the file system, so their answers hold only for that moment.
 */
#include "desktop/dialog_filters.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/unicode_text.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

namespace desktop {
namespace {

// Splits UTF-8 text at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t start = -1;
    while (i < n) {
        // U8_NEXT moves `i` past the character it decodes, so `at` keeps where that character
        // began, which is where a token starts or ends. An ill-formed sequence gives a negative
        // `c`, counts as no space and stays inside its token.
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    if (start >= 0) out.push_back(text.substr(static_cast<size_t>(start)));
    return out;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    return !common::names_no_file(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The order matters: parentheses go first so that the "*" and "." behind them become the front.
// "(*.tar.gz)" gives "tar.gz", with the inner dot kept, while "*.*" is used up entirely and gives
// nothing.
std::optional<std::string> clean_filter_token(std::string_view token) {
    auto paren = [](char c) { return c == '(' || c == ')'; };
    while (!token.empty() && paren(token.front())) token.remove_prefix(1);
    while (!token.empty() && paren(token.back())) token.remove_suffix(1);
    while (!token.empty() && (token.front() == '*' || token.front() == '.')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::optional<FileFilter> parse_filter_piece(std::string_view piece) {
    piece = common::trim_unicode(piece);
    if (piece.empty()) return std::nullopt;
    std::string name;
    std::string_view patterns;
    size_t open = piece.find('(');
    size_t close = piece.rfind(')');
    // The first "(" pairs with the last ")", so "A (b) (*.c)" has the name "A" and the patterns
    // "b) (*.c"; clean_filter_token removes the stray parentheses and leaves "b" and "c".
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        name = common::trim_unicode(piece.substr(0, open));
        patterns = piece.substr(open + 1, close - open - 1);
    } else if (piece.front() == '*') {
        patterns = piece;
    } else {
        return std::nullopt;
    }
    if (name.empty()) name = "Files";
    FileFilter f{std::move(name), {}};
    for (auto token : split_white_space(patterns)) {
        if (auto ext = clean_filter_token(token)) f.extensions.push_back(std::move(*ext));
    }
    // A filter without extensions is dropped whole, so "All (*.*)" adds nothing to the chooser.
    if (f.extensions.empty()) return std::nullopt;
    return f;
}

std::vector<FileFilter> split_qt_filters(std::string_view text) {
    std::vector<FileFilter> out;
    while (true) {
        size_t sep = text.find(";;");
        // Without a further separator `sep` is npos and substr takes the whole rest, so the last
        // piece is parsed before the loop ends.
        if (auto f = parse_filter_piece(text.substr(0, sep))) out.push_back(std::move(*f));
        if (sep == std::string_view::npos) break;
        text.remove_prefix(sep + 2);
    }
    return out;
}

std::vector<std::string> case_insensitive_patterns(const std::vector<std::string>& extensions) {
    std::vector<std::string> out;
    for (const auto& ext : extensions) {
        std::string p;
        for (char c : ext) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                // ASCII cases differ only in bit 0x20: 'P' (0x50) becomes 'p' (0x70), and
                // subtracting 0x20 gives the capital back. "mp4" ends as "[mM][pP]4".
                char lower = static_cast<char>(c | 0x20);
                p += '[';
                p += lower;
                p += static_cast<char>(lower - 0x20);
                p += ']';
            } else {
                p += c;
            }
        }
        // Compared after the rewrite, so "jpg" and "JPG" meet as the same pattern.
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
    return out;
}

void add_dialog_filters(host::ChooserRequest& request, std::string_view filter_text) {
    for (auto& f : split_qt_filters(filter_text)) {
        f.extensions = case_insensitive_patterns(f.extensions);
        request.filters.push_back(std::move(f));
    }
}

std::optional<std::string_view> plain_file_name(std::string_view path) {
    while (true) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        size_t slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // Drops a final "." and looks again: "/a/b/." becomes "/a/b" and gives "b". A lone "." has
        // no slash, fails this test and ends as no name below.
        if (last == "." && slash != std::string_view::npos) {
            path = path.substr(0, slash);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return std::nullopt;
        return last;
    }
}

std::optional<std::string> default_dialog_dir(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (is_folder(path)) return path;
    // Covers a file that does not exist yet: for "/home/u/new.txt" the chooser opens in "/home/u"
    // if that is a folder.
    std::string parent = common::parent_folder(path);
    if (!parent.empty() && is_folder(parent)) return parent;
    return std::nullopt;
}

std::optional<std::string> save_file_name(const std::string& path) {
    auto name = plain_file_name(path);
    if (!name || is_folder(path)) return std::nullopt;
    return common::lossy_utf8(*name);
}

std::string read_any_file_filter_text(std::string_view ext) {
    // An extension text with its own parentheses is not wrapped again: "(*.csv)" gives "Files
    // (*.csv)" and "txt" gives "Files (txt)". Both forms parse, as a token needs no leading "*.".
    if (ext.find('(') != std::string_view::npos) return fmt::format("Files {}", ext);
    return fmt::format("Files ({})", ext);
}

}  // namespace desktop
