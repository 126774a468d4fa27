#include "host/core/event_script.hpp"

namespace host {
namespace {

// Bytes of a value's JSON text before escaping: enough to size the buffer once for the usual payload (an
// object of a few strings), so the text is not copied again as the buffer grows.
std::size_t text_estimate(const nlohmann::json& v, int depth = 0) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
    if (depth > 2 || !v.is_structured()) return 24;
    std::size_t n = 2;
    for (const auto& [key, item] : v.items()) n += key.size() + 4 + text_estimate(item, depth + 1);
    return n;
}

void dump_into(std::string& out, const nlohmann::json& v) {
    nlohmann::detail::serializer<nlohmann::json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                   nlohmann::json::error_handler_t::replace);
    s.dump(v, false, false, 0);
}

}  // namespace

std::string event_script(std::string_view event, const nlohmann::json& payload) {
    constexpr std::string_view head = "window.__QM__&&window.__QM__._event(";
    std::string script;
    script.reserve(head.size() + event.size() + 8 + text_estimate(payload) + text_estimate(payload) / 16);
    script += head;
    dump_into(script, nlohmann::json(std::string(event)));
    script += ',';
    dump_into(script, payload);
    script += ')';
    return script;
}

}  // namespace host
