/*
 * Works on the text of paths without asking the file system, so symbolic links are not followed.
 * Prefixes are compared by component, so "/data2" does not lie below "/data". strip_path_prefix
 * treats ".." as an ordinary name, which is why resolve_html_path joins, normalises, checks the
 * data root and only then redirects, in that order.
 */
#include "roots/roots.hpp"

#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace roots {
namespace {

// Splits on "/" and drops empty components (repeated and trailing separators).
std::vector<std::string_view> components(std::string_view p) {
    // The pieces are views into `p`, whose text must outlive them; "/a//b/" gives "a" and "b".
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Matched against the first component below the data root only: "project/x" is redirected,
// "html/project" is not.
constexpr std::string_view kRedirected[] = {"project", "temp_upload.vyr", "temp_download.vyr", "last_download.vyr"};

}  // namespace

std::string normalize_lexically(std::string_view path) {
    bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> out;
    for (auto c : components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            // With nothing left to remove, ".." is dropped, even from a relative path: "a/../../b"
            // becomes "b".
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    std::string r = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) r.push_back('/');
        r.append(out[i]);
    }
    return r;
}

std::string join_path(std::string_view base, std::string_view rest) {
    // The base is discarded here, so a caller that must stay below it has to strip leading slashes
    // first.
    if (!rest.empty() && rest.front() == '/') return std::string(rest);
    if (base.empty()) return std::string(rest);
    if (rest.empty()) return std::string(base);
    std::string r(base);
    if (r.back() != '/') r.push_back('/');
    r.append(rest);
    return r;
}

std::optional<std::string> strip_path_prefix(std::string_view path, std::string_view prefix) {
    bool pa = !path.empty() && path.front() == '/';
    bool pr = !prefix.empty() && prefix.front() == '/';
    if (pa != pr) return std::nullopt;
    auto pc = components(path);
    auto xc = components(prefix);
    // "." components do not count, as when comparing parsed paths.
    std::erase(pc, std::string_view("."));
    std::erase(xc, std::string_view("."));
    if (xc.size() > pc.size()) return std::nullopt;
    for (size_t i = 0; i < xc.size(); ++i)
        if (pc[i] != xc[i]) return std::nullopt;
    std::string rest;
    for (size_t i = xc.size(); i < pc.size(); ++i) {
        if (!rest.empty()) rest.push_back('/');
        rest.append(pc[i]);
    }
    // Equal paths give an empty string, which differs from the nullopt of a path outside the
    // prefix.
    return rest;
}

bool path_has_prefix(std::string_view path, std::string_view prefix) {
    return strip_path_prefix(path, prefix).has_value();
}

std::string redirect_to_instance(const Roots& roots, std::string_view path) {
    // A NUL names no file; normalising could drop it with the components around it ("x\0/.."), so such a
    // path stays as it is and every operation refuses it.
    if (common::names_no_file(path)) return std::string(path);
    // For slot 0 both folders are the same and there is nothing to move.
    auto same = strip_path_prefix(roots.instance, roots.data);
    if (same && same->empty()) return std::string(path);
    auto norm = normalize_lexically(path);
    if (auto rest = strip_path_prefix(norm, roots.data); rest && !rest->empty()) {
        // With data "/d" and instance "/d/instances/2", "/d/project/a" becomes
        // "/d/instances/2/project/a". That result begins with "instances" below the data root, so
        // redirecting it again changes nothing.
        auto first = std::string_view(*rest).substr(0, rest->find('/'));
        for (auto name : kRedirected)
            if (first == name) return join_path(roots.instance, *rest);
    }
    return std::string(path);
}

std::expected<std::string, std::string> resolve_html_path(const Roots& roots, std::string_view text) {
    if (common::names_no_file(text)) return std::unexpected("path contains a NUL character: " + common::lossy_utf8(text));
    std::string_view rest = text;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // The limit is the data root, not the html folder: with html at "/d/html", "../project/x"
    // gives "/d/project/x" and passes, while "../../x" gives "/x" and is refused.
    auto norm = normalize_lexically(join_path(roots.html, rest));
    if (!path_has_prefix(norm, roots.data))
        return std::unexpected("path escapes data root: " + common::lossy_utf8(text) + " -> " + common::lossy_utf8(norm));
    return redirect_to_instance(roots, norm);
}

std::optional<std::string> bundle_key(const Roots& roots, std::string_view path) {
    auto rest = strip_path_prefix(path, roots.html);
    if (!rest) return std::nullopt;
    std::string key = common::lossy_utf8(*rest);
    for (auto& c : key)
        if (c == '\\') c = '/';
    while (key.starts_with("./")) key.erase(0, 2);
    return key;
}

}  // namespace roots
