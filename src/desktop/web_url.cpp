/*
 * Rewrites addresses so that libcurl accepts what a browser would. web_url_text trims the text
 * and, for http and https, takes it apart into host, path, query and fragment and encodes each of
 * the last three by its own set of characters. written_url runs its input through that first, then
 * lets libcurl parse it and write it back in a uniform form.
 */
#include "desktop/web_url.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"

namespace desktop {
namespace {

bool control_or_blank(unsigned char ch) { return ch <= 0x20; }

// Percent-encodes the bytes of `part` that are controls, blanks, non-ASCII or listed in `extra`.
void encode_into(std::string& out, std::string_view part, std::string_view extra) {
    for (unsigned char ch : part) {
        // "é" in UTF-8 becomes "%C3%A9". "%" is not in the set, so an existing "%20" stays as it
        // is and a second pass changes nothing.
        if (ch <= 0x20 || ch >= 0x7F || extra.find(static_cast<char>(ch)) != std::string_view::npos)
            out += fmt::format("%{:02X}", ch);
        else
            out.push_back(static_cast<char>(ch));
    }
}

}  // namespace

std::string leading_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    // The test for a colon at position 0 also makes text[0] valid. "localhost:80" yields
    // "localhost", since only the form is judged.
    if (colon == std::string_view::npos || colon == 0 || !g_ascii_isalpha(text[0])) return {};
    std::string scheme;
    for (char ch : text.substr(0, colon)) {
        if (!g_ascii_isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return {};
        scheme.push_back(common::ascii_lower(ch));
    }
    return scheme;
}

std::string web_url_text(std::string_view text) {
    while (!text.empty() && control_or_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && control_or_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string s;
    for (char ch : text)
        if (ch != '\t' && ch != '\n' && ch != '\r') s.push_back(ch);
    std::string scheme = leading_scheme(s);
    if (scheme != "http" && scheme != "https") return s;
    std::string_view rest = std::string_view(s).substr(scheme.size() + 1);
    // The fragment is split off before the query is looked for, because a "?" after "#" belongs to
    // the fragment.
    std::size_t fragment_at = rest.find('#');
    std::string_view before_fragment = rest.substr(0, fragment_at);
    std::size_t query_at = before_fragment.find('?');
    std::string head(before_fragment.substr(0, query_at));
    for (auto& ch : head)
        if (ch == '\\') ch = '/';
    // Any number of slashes may lead to the host of a web address.
    std::size_t host_at = head.find_first_not_of('/');
    head = host_at == std::string::npos ? std::string() : head.substr(host_at);
    std::size_t path_at = head.find('/');
    std::string out = scheme + "://" + head.substr(0, path_at);
    if (path_at != std::string::npos) encode_into(out, std::string_view(head).substr(path_at), "\"<>`{}");
    if (query_at != std::string_view::npos) {
        out.push_back('?');
        encode_into(out, before_fragment.substr(query_at + 1), "\"<>'");
    }
    if (fragment_at != std::string_view::npos) {
        out.push_back('#');
        encode_into(out, rest.substr(fragment_at + 1), "\"<>`");
    }
    return out;
}

std::expected<std::string, std::string> written_url(std::string_view text) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    std::string prepared = web_url_text(text);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, prepared.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        // Host names compare without regard to case; the written form has them in lower case, and an
        // international name in its ASCII form.
        gchar* lower = g_ascii_strdown(host, -1);
        // When the conversion fails it returns null, and the lower-case name is set instead.
        gchar* ascii = g_hostname_is_non_ascii(lower) ? g_hostname_to_ascii(lower) : nullptr;
        curl_url_set(u.get(), CURLUPART_HOST, ascii ? ascii : lower, 0);
        g_free(ascii);
        g_free(lower);
    }
    curl_free(host);
    char* out = nullptr;
    rc = curl_url_get(u.get(), CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT);
    if (rc != CURLUE_OK || !out) return std::unexpected(std::string(curl_url_strerror(rc)));
    std::string written(out);
    curl_free(out);
    return written;
}

}  // namespace desktop
