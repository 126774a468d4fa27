#include "session/discovery/http_text.hpp"

#include <iconv.h>

#include <string_view>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "session/discovery/discovery_limits.hpp"

namespace session {
namespace {

// The charset parameter of a Content-Type value, lower case; empty when none is named.
std::string charset_of(std::string_view content_type) {
    std::string ct = common::ascii_lower(content_type);
    size_t at = ct.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view v = std::string_view(ct).substr(at + 8);
    v = v.substr(0, v.find(';'));
    v = common::trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// Converts from a named charset to UTF-8; an unknown charset is read as UTF-8, bytes that do not convert
// become U+FFFD.
std::string decode_body(const std::string& body, const std::string& charset) {
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return common::lossy_utf8(body);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return common::lossy_utf8(body);
    std::string out;
    char buf[4096];
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, o - buf);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return common::lossy_utf8(out);
}

}  // namespace

std::expected<std::string, HttpFailure> http_get_text(const std::string& url, std::chrono::milliseconds limit) {
    using Stage = HttpFailure::Stage;
    common::HttpRequest req;
    req.url = url;
    req.total_timeout = limit;
    req.connect_timeout = limit;
    req.follow_redirects = false;
    std::string body;
    bool too_large = false;
    auto is_redirect = [](long status) { return status >= 300 && status < 400; };
    auto r = common::http_exchange(
        req,
        // A failing or redirecting answer's body is not read.
        [&](const common::HttpHead& head) { return !(head.status >= 400 && head.status < 600) && !is_redirect(head.status); },
        [&](std::string_view chunk) {
            // The bound is kept here rather than by a maximum file size, which curl checks against
            // Content-Length while the head is still being read, before the status could be judged.
            if (body.size() + chunk.size() > kDiscoveryLimits.http_body) {
                too_large = true;
                return false;
            }
            body.append(chunk);
            return true;
        });
    const long status = r.head.status;
    if (r.head_seen && status >= 400 && status < 600)
        return std::unexpected(HttpFailure{Stage::status, fmt::format("HTTP status {} for url ({})", status, url)});
    if (r.head_seen && is_redirect(status))
        return std::unexpected(HttpFailure{Stage::status, fmt::format("HTTP status {} for url ({}): redirect not followed", status, url)});
    if (too_large) return std::unexpected(HttpFailure{Stage::body, "larger than 1 MiB"});
    if (r.failure != common::HttpFailure::none)
        return std::unexpected(HttpFailure{r.head_seen ? Stage::body : Stage::request, r.error});
    return decode_body(body, charset_of(r.head.content_type));
}

}  // namespace session
