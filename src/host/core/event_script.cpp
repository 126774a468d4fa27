#include "host/core/event_script.hpp"

#include "host/core/script_text.hpp"

namespace host {
namespace {

constexpr std::string_view kEventHead = "window.__QM__&&window.__QM__._event(";

std::size_t shape_estimate(const nlohmann::json& v, int depth = 0) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
    if (depth > 2 || !v.is_structured()) return 24;
    std::size_t n = 2;
    for (const auto& [key, item] : v.items()) n += key.size() + 4 + shape_estimate(item, depth + 1);
    return n;
}

}  // namespace

std::string event_script(std::string_view event, const nlohmann::json& payload) {
    std::string s;
    // Sized once (with the escaper's slack): a large value is written into its place without a
    // second copy.
    s.reserve(kEventHead.size() + js_string_size(event) + 1 + js_text_size(payload) + 1 + kJsStringSlack);
    s += kEventHead;
    append_js_string(s, event);
    s += ',';
    append_js_text(s, payload);
    s += ')';
    return s;
}

std::size_t event_script_estimate(std::string_view event, const nlohmann::json& payload) {
    return kEventHead.size() + event.size() + 4 + shape_estimate(payload);
}

}  // namespace host
