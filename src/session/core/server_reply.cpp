/*
 * Extracts readable text from server replies that may not be valid JSON. Both shell_output and
 * reply_info try a lenient parse first and search the raw text for key patterns only when that
 * gives no usable answer. They differ on errors: shell_output returns none, reply_info always
 * returns some text.
 */
#include "session/core/server_reply.hpp"

#include <nlohmann/json.hpp>

#include "common/json_tree.hpp"

namespace session {

namespace {

// The reply with every raw line feed written as the JSON escape, so servers that put output lines straight
// into their JSON still parse.
std::optional<nlohmann::ordered_json> parse_lenient(std::string_view reply) {
    std::string copy;
    copy.reserve(reply.size());
    for (char c : reply) {
        if (c == '\n') copy += "\\n";
        else copy.push_back(c);
    }
    // A server's reply is bounded in depth and values like every JSON from a page.
    return common::parse_bounded_json<nlohmann::ordered_json>(copy);
}

// Matches only the compact form with a string value; a blank after the colon or a bare number
// isn't found.
std::string pattern_for(std::string_view key) { return "\"" + std::string(key) + "\":\""; }

}  // namespace

std::optional<std::string_view> json_string_field(std::string_view text, std::string_view key) {
    auto pat = pattern_for(key);
    auto at = text.find(pat);
    if (at == std::string_view::npos) return std::nullopt;
    auto start = at + pat.size();
    // A backslash doesn't protect a quote here, so an escaped quote ends the field.
    auto end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    // The result points into text and is valid only as long as that is.
    return text.substr(start, end - start);
}

std::optional<std::string> shell_output(std::string_view reply) {
    if (auto j = parse_lenient(reply)) {
        if (!j->is_object() || j->empty()) return std::string(reply);
        // Only the string "0" means success; a numeric 0 counts as an error. A missing err is no
        // error.
        if (auto err = j->find("err"); err != j->end() && !(err->is_string() && *err == "0")) return std::nullopt;
        auto info = j->find("info");
        if (info == j->end()) return std::string(reply);
        if (!info->is_string()) return std::nullopt;
        return info->get<std::string>();
    }
    auto err_pat = pattern_for("err");
    if (auto at = reply.find(err_pat); at != std::string_view::npos) {
        auto rest = reply.substr(at + err_pat.size());
        if (rest.substr(0, rest.find('"')) != "0") return std::nullopt;
    }
    auto info_pat = pattern_for("info");
    auto at = reply.find(info_pat);
    if (at == std::string_view::npos) return std::string(reply);
    auto rest = reply.substr(at + info_pat.size());
    // Here info runs to the end of the reply, less the closing quote and brace, so unescaped
    // quotes inside the output are kept.
    if (rest.size() >= 2 && rest.ends_with("\"}")) rest.remove_suffix(2);
    return std::string(rest);
}

std::string reply_info(std::string_view reply) {
    if (auto j = parse_lenient(reply); j && j->is_object()) {
        if (auto info = j->find("info"); info != j->end() && info->is_string()) return info->get<std::string>();
    }
    if (auto field = json_string_field(reply, "info")) return std::string(*field);
    return std::string(reply);
}

}  // namespace session
