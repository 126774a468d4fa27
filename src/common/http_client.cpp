/*
 * Runs one blocking HTTP request through libcurl and reports how it ended. http_exchange puts an
 * Exchange on its stack and hands its address to curl, which calls on_header, on_body and
 * on_progress with it from inside curl_easy_perform. Those three pass the head and body on to the
 * caller's functions and note in the Exchange why they stopped, since curl's own result code
 * cannot tell a caller's refusal from a stall. After the transfer these flags are read before the
 * code is turned into an HttpFailure. An error status such as 404 is still a completed exchange,
 * with failure left at none.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <fmt/format.h>


#include <chrono>
#include <memory>
#include <mutex>

namespace common {
namespace {

// One redirect more than this makes curl fail the transfer, which ends as HttpFailure::transport.
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBuffer = CURL_MAX_READ_SIZE;   // the largest: few chunks, so one message each is cheap

// Threads that arrive together wait here until the first one has finished, so no handle is created
// before libcurl is set up.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds pointers to the caller's functions, so it is valid only while http_exchange runs. The
// first fields are filled by position there: keep their order.
struct Exchange {
    const std::function<bool(const HttpHead&)>* on_head;
    const std::function<bool(std::string_view)>* on_chunk;
    CURL* curl;
    HttpHead head;
    bool follow = true;
    bool head_seen = false;
    bool aborted = false;
    bool has_location = false;   // in the head being read
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds head_limit{0};
    const std::function<bool()>* after_receive = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Starts at the creation time, so the stall limit also covers a server that never sends a
    // first byte.
    std::chrono::steady_clock::time_point last_byte = started;
    bool stalled = false;

    // The head is complete when the first body byte arrives, or at the end for a body-less answer.
    bool deliver_head() {
        if (head_seen) return true;
        // Set before on_head runs, so the caller sees one head at most, even though three places
        // call this.
        head_seen = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        // Stays negative when the length is not known; content_length is then left empty, which
        // differs from a declared 0.
        curl_off_t len = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
            head.content_length = static_cast<uint64_t>(len);
        char* ct = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) head.content_type = ct;
        // An empty std::function means the caller does not care; calling it would throw.
        if (*on_head && !(*on_head)(head)) {
            aborted = true;
            return false;
        }
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    ex->last_byte = std::chrono::steady_clock::now();
    std::string_view line(data, size * n);
    // The blank line after the final head: a redirect or 1xx head is followed by another one.
    if (line.starts_with("HTTP/")) {
        // A new head begins: a Location from the redirect before it must not make this one look
        // like a redirect.
        ex->has_location = false;
    } else if (line.size() > 9 && g_ascii_strncasecmp(line.data(), "location:", 9) == 0) {
        // Header names ignore case. The length test comes first because the line has no
        // terminating NUL for the comparison to stop at.
        ex->has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
        // A 302 with Location while following gives true, so its head is held back; a 302 without
        // one, a 304 or a 200 gives false and is delivered. A 100 gives true, as the real answer
        // is still to come.
        bool more = status < 200 || (ex->follow && ex->has_location && status >= 300 && status < 400);
        // Any count other than the one curl passed in stops the transfer; a blank line is never 0
        // bytes long.
        if (!more && !ex->deliver_head()) return 0;
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    ex->last_byte = std::chrono::steady_clock::now();
    // Usually on_header has delivered the head already and this does nothing.
    if (!ex->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (*ex->on_chunk && !(*ex->on_chunk)(std::string_view(data, size * n))) {
        ex->aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
}

// Called after each receive and about once a second even while nothing arrives: a silence longer than the
// stall limit, or a head still incomplete at its limit, ends the exchange.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(p);
    auto now = std::chrono::steady_clock::now();
    // Only received header lines and body data renew last_byte, so time spent connecting or
    // sending counts as silence. With a stall limit of 5000 ms, a silence of exactly 5000 ms still
    // passes.
    if ((ex->stall.count() > 0 && now - ex->last_byte > ex->stall) ||
        (ex->head_limit.count() > 0 && !ex->head_seen && now - ex->started > ex->head_limit)) {
        // Curl reports the stop below as a callback abort, not a timeout; this flag lets
        // http_exchange call it a timeout.
        ex->stalled = true;
        return 1;
    }
    if (ex->after_receive && *ex->after_receive && !(*ex->after_receive)()) {
        ex->aborted = true;
        return 1;
    }
    return 0;
}

}  // namespace

HttpResult http_exchange(const HttpRequest& req, const std::function<bool(const HttpHead&)>& on_head,
                         const std::function<bool(std::string_view)>& on_chunk) {
    global_init();
    HttpResult result;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.failure = HttpFailure::transport;
        result.error = "cannot create an HTTP handle";
        return result;
    }
    CURL* c = curl.get();
    // The clock for head_limit and stall starts here, before the connection is made.
    Exchange ex{&on_head, &on_chunk, c, {}, req.follow_redirects, false, false, false};
    // Zeroed so that an empty first byte later means curl had no detail to add.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Unlike the other limits, 0 does not switch this one off: libcurl then uses its own default.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    if (req.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    if (req.stall_timeout.count() > 0 || req.head_timeout.count() > 0 || req.after_receive) {
        ex.stall = req.stall_timeout;
        ex.head_limit = req.head_timeout;
        ex.after_receive = &req.after_receive;
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
        // Without this curl never calls on_progress, and neither the limits nor after_receive
        // would work.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    // Any method other than HEAD and POST goes out as a GET, and req.body is then ignored.
    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // A reference to the request's own text: curl reads it only during the transfer below, so a
        // temporary (the ?: with a std::string() arm copies) would be gone by then.
        static const std::string kNoBody;
        const std::string& body = req.body ? *req.body : kNoBody;
        // The explicit size lets the body hold NUL bytes; curl would otherwise measure it as a C
        // string.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
    curl_slist* headers = nullptr;
    for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    // A name with no value removes the header. Curl would otherwise announce larger bodies with
    // "Expect: 100-continue" and wait for a reply before sending them.
    if (req.method == "POST") headers = curl_slist_append(headers, "Expect:");
    // Curl keeps only the pointer to the list, so it must live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK && !ex.head_seen) ex.deliver_head();   // no body at all
    result.head_seen = ex.head_seen;
    result.head = ex.head;
    // Tested before rc: a refusal shows up in curl as a write or callback error and would pass for
    // a transport failure, or as success when on_head refused in the call just above.
    if (ex.aborted) {
        result.failure = HttpFailure::aborted;
        return result;
    }
    if (rc != CURLE_OK) {
        result.partial = rc == CURLE_PARTIAL_FILE;
        // A connect timeout counts as before the head, and so does one during a followed redirect,
        // since only the final head sets head_seen.
        result.failure = rc == CURLE_OPERATION_TIMEDOUT || ex.stalled
                             ? (ex.head_seen ? HttpFailure::timed_out_in_body : HttpFailure::timed_out_before_head)
                             : HttpFailure::transport;
        result.error = errbuf[0] ? fmt::format("{} ({})", curl_easy_strerror(rc), errbuf) : curl_easy_strerror(rc);
    }
    return result;
}

// The views point at string literals, so they stay valid for good. Codes not listed, such as 306,
// give nothing.
std::optional<std::string_view> reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

// An unlisted status still gives a full text: 299 becomes "HTTP status 299 <unknown status code>".
std::string status_error(long status) {
    return fmt::format("HTTP status {} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace common
