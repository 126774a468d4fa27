/*
 * Splits URL text into its parts with libcurl's URL API and joins path, query and fragment again.
 * parse_url owns a curl handle for the length of one call and copies each part out, so the Url
 * does not depend on the handle. url_scheme reads the scheme by hand and needs no parser.
 */
#include "common/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "common/text.hpp"

namespace common {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An absent part and a failed read both give nullopt. libcurl allocates the string, so it is
// copied and then released with curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

}  // namespace

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

std::string Url::path_query_fragment() const {
    std::string out = path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string url_scheme(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter; later ones may also be digits, "+", "-" or ".". So
        // "Git+SSH:x" gives "git+ssh" and "1a:x" gives "".
        if (!alpha && (i == 0 || !other)) return {};
        scheme.push_back(ascii_lower(c));
    }
    return scheme;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::unexpected(std::string("out of memory"));
    std::string owned(text);
    // c_str() is read only up to the first NUL, so without this check the parser would judge just
    // the front of the text.
    if (owned.find('\0') != std::string::npos) return std::unexpected(std::string("Malformed input to a URL function"));
    // The flag admits schemes that libcurl itself cannot transfer.
    auto rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    Url url;
    url.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    url.host = part(u.get(), CURLUPART_HOST).value_or("");
    // Host names of web URLs are case-insensitive: keep them in their lower-case form.
    if (url.scheme == "http" || url.scheme == "https") ascii_lower_in_place(url.host);
    if (auto p = part(u.get(), CURLUPART_PORT)) {
        std::uint16_t n = 0;
        auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
        // The number must use up the whole text and fit 16 bits; 65536 is out of range and fails
        // here.
        if (ec != std::errc() || end != p->data() + p->size()) return std::unexpected(std::string("Port number was not a decimal number between 0 and 65535"));
        url.port = n;
    }
    url.path = part(u.get(), CURLUPART_PATH).value_or("/");
    url.query = part(u.get(), CURLUPART_QUERY);
    url.fragment = part(u.get(), CURLUPART_FRAGMENT);
    return url;
}

}  // namespace common
