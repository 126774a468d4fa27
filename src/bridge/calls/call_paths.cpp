/*
 * Moves absolute path arguments into the instance folder and makes folder paths fit for the page.
 */
#include "bridge/calls/call_paths.hpp"

#include "bridge/calls/call_limits.hpp"
#include "common/text.hpp"

namespace bridge {
std::optional<std::string> remap_instance_arg(const roots::Roots& roots, std::string_view text) {
    // The emptiness test must come before front(), which needs a first character. A text of 4097
    // bytes, or one with a line break, is left alone.
    if (roots.instance_index == 0 || text.empty() || text.size() > kCallLimits.remap_length ||
        text.find('\n') != std::string_view::npos || text.front() != '/')
        return std::nullopt;
    std::string redirected = roots::redirect_to_instance(roots, text);
    if (redirected == text) return std::nullopt;
    return common::lossy_utf8(redirected);
}

std::string path_text(std::string_view path) {
    std::string out = common::lossy_utf8(path);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace bridge
