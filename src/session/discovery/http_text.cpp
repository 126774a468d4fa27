#include "session/discovery/http_text.hpp"

#include <glib.h>

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "session/discovery/discovery_limits.hpp"

namespace session {
namespace {

struct Exchange {
    std::string body;
    bool too_large = false;
    bool head_done = false;   // the head of the latest answer is complete
    long status = 0;
    std::string content_type;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
    return out;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ex->head_done = false;
        ex->content_type.clear();
    } else if (line == "\r\n" || line == "\n") {
        ex->head_done = true;
    } else if (lower(line.substr(0, 13)) == "content-type:") {
        ex->content_type = std::string(common::trim(line.substr(13)));
    }
    return size * count;
}

// The bound is kept here rather than by a maximum file size, which curl checks against Content-Length
// while the head is still being read, before the status could be judged.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (ex->body.size() + n > kDiscoveryLimits.http_body) {
        ex->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    ex->body.append(data, n);
    return n;
}

// The charset parameter of a Content-Type value, lower case; empty when none is named.
std::string charset_of(std::string_view content_type) {
    std::string ct = lower(content_type);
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

std::string curl_text(CURLcode code, const char* detail) {
    return detail[0] ? fmt::format("{}: {}", curl_easy_strerror(code), detail) : curl_easy_strerror(code);
}

}  // namespace

std::expected<std::string, HttpFailure> http_get_text(const std::string& url, std::chrono::milliseconds limit) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    using Stage = HttpFailure::Stage;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(HttpFailure{Stage::client, "could not create an HTTP handle"});

    Exchange ex;
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
    // A redirect's head is complete too, but the failure then came before the final answer.
    bool final_head = ex.head_done && !(ex.status >= 300 && ex.status < 400);
    if (final_head && ex.status >= 400 && ex.status < 600)
        return std::unexpected(HttpFailure{Stage::status, fmt::format("HTTP status {} for url ({})", ex.status, url)});
    if (code != CURLE_OK) {
        if (ex.too_large)
            return std::unexpected(HttpFailure{Stage::body, "larger than 1 MiB"});
        return std::unexpected(HttpFailure{final_head ? Stage::body : Stage::request, curl_text(code, detail)});
    }
    return decode_body(ex.body, charset_of(ex.content_type));
}

}  // namespace session
