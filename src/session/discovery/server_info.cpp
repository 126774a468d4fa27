/*
 * Reads a server's type and name from the JSON page it serves itself. fetch_server_info gets the
 * text and parse_server_info judges it without touching the network; both turn every failure into
 * an empty result, so callers cannot tell an unreachable server from an unusable page.
 */
#include "session/discovery/server_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode_text.hpp"
#include "session/discovery/device_registry.hpp"
#include "session/discovery/http_text.hpp"

namespace session {

std::optional<ServerInfo> parse_server_info(std::string_view text) {
    // With exceptions turned off, broken JSON gives a discarded value, which the object check
    // below also rejects.
    auto reply = nlohmann::json::parse(text, nullptr, false);
    if (!reply.is_object()) return std::nullopt;
    auto config = reply.find("quorvel_config");
    if (config == reply.end() || !config->is_object()) return std::nullopt;
    auto skin = config->find("skin");
    if (skin == config->end() || !skin->is_string()) return std::nullopt;
    ServerInfo info{std::string(common::trim_unicode(skin->get_ref<const std::string&>())), "No Name"};
    if (info.skin.empty()) return std::nullopt;
    auto name = config->find("name");
    if (name != config->end() && name->is_string()) {
        // A blank name leaves the default in place, whereas a blank skin has already ended the
        // parse.
        std::string_view trimmed = common::trim_unicode(name->get_ref<const std::string&>());
        if (!trimmed.empty()) info.name = std::string(trimmed);
    }
    return info;
}

std::optional<ServerInfo> fetch_server_info(std::string_view ip, std::chrono::milliseconds limit) {
    auto body = http_get_text(fmt::format("http://{}/server_info.php", url_host(ip)), limit);
    if (!body) return std::nullopt;
    return parse_server_info(*body);
}

}  // namespace session
