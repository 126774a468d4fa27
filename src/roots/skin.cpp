/*
 * Reads a skin's name and title out of text, and separately keeps one of each for the whole
 * process. The parsers do not touch the stored values; a caller passes their results to the
 * setters. The getters return views of the stored strings, or of the constant default for the
 * name, so no copy is made.
 */
#include "roots/skin.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "host/core/disk_or_embedded.hpp"

namespace roots {
namespace {

host::OnceCell<std::string> g_active_skin;
host::OnceCell<std::string> g_app_title;

}  // namespace

std::string parse_skin_name(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = common::next_line(rest);
        size_t eq = line.find('=');
        // The trimmed key must equal "skin" exactly; lines with other keys or without "=" are
        // passed over.
        if (eq == std::string_view::npos || common::trim(line.substr(0, eq)) != "skin") continue;
        std::string_view value = common::trim(line.substr(eq + 1));
        // An empty value ends the search, so a later "skin" line is not considered and the default
        // applies.
        if (value.empty()) break;
        while (value.starts_with('"')) value.remove_prefix(1);
        while (value.ends_with('"')) value.remove_suffix(1);
        return std::string(value);
    }
    return std::string(kDefaultSkin);
}

std::optional<std::string> parse_skin_app_title(std::string_view skin_json) {
    // With exceptions turned off, malformed JSON yields a discarded value, which the object test
    // below rejects like any other non-object.
    auto doc = nlohmann::json::parse(skin_json, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto info = doc.find("skinInfo");
    if (info == doc.end() || !info->is_object()) return std::nullopt;
    auto title = info->find("appTitle");
    if (title == info->end() || !title->is_string()) return std::nullopt;
    auto trimmed = common::trim(title->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool set_active_skin(std::string name) { return g_active_skin.set(std::move(name)); }

std::string_view active_skin() {
    const std::string* s = g_active_skin.get();
    return s ? std::string_view(*s) : kDefaultSkin;
}

bool set_skin_app_title(std::string title) { return g_app_title.set(std::move(title)); }

std::optional<std::string_view> skin_app_title() {
    const std::string* s = g_app_title.get();
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace roots
