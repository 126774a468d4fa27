/*
 * Reads the update settings from the bundled assets and derives the address for the online check.
 * Reading and parsing report failures as text, while online_check_url answers them with the
 * default site, so its caller has no error to handle.
 */
#include "desktop/update_settings.hpp"

#include <curl/curl.h>

#include <memory>

#include "host/core/asset_lookup.hpp"

namespace desktop {

std::expected<nlohmann::json, std::string> parse_update_settings(std::string_view bytes) {
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("info/update.json: " + std::string(e.what()));
    }
}

std::expected<nlohmann::json, std::string> read_update_settings(const host::FileSource& assets) {
    auto found = host::lookup_asset(assets, "info/update.json");
    if (!found) found = host::lookup_asset(assets, "/info/update.json");
    if (!found) return std::unexpected(std::string("info/update.json is not in the bundle"));
    return parse_update_settings(found->bytes);
}

std::string site_root_of(std::string_view url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    std::string text(url);
    // Null until curl fills them, so the frees below are harmless whichever step fails.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // A URL that does not parse, or whose scheme is neither http nor https, leaves this default.
    std::string out(kDefaultSiteUrl);
    if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string s(scheme);
        if (s == "http" || s == "https") {
            out = s + "://" + host;
            // The port is optional: 8443 in the URL adds ":8443", and without one the call fails
            // and nothing is added.
            if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port) out += std::string(":") + port;
            out += "/";
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return out;
}

std::string online_check_url(const host::FileSource& assets) {
    auto settings = read_update_settings(assets);
    if (!settings || !settings->is_object() || !settings->contains("url") || !(*settings)["url"].is_string())
        return std::string(kDefaultSiteUrl);
    return site_root_of((*settings)["url"].get<std::string>());
}

}  // namespace desktop
