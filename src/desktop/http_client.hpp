// One HTTP exchange over libcurl, blocking (run it on the blocking pool). Only http and https are spoken,
// for redirects too; server certificates are checked against the system's roots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct HttpRequest {
    std::string method = "GET";   // GET, POST or HEAD
    std::string url;
    std::vector<std::string> headers;   // "Name: value"
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::milliseconds total_timeout{0};     // 0: none
    std::chrono::milliseconds stall_timeout{0};     // no byte for this long fails; 0: none
    std::chrono::milliseconds head_timeout{0};      // the final head not complete by then fails; 0: none
    // Runs after each receive from the network (and about once a second while nothing arrives); false aborts.
    std::function<bool()> after_receive;
    bool follow_redirects = true;                   // at most 10
};

struct HttpHead {
    long status = 0;
    std::optional<uint64_t> content_length;
    std::string content_type;
};

// How an exchange ended when it did not complete.
enum class HttpFailure { none, transport, timed_out_before_head, timed_out_in_body, aborted };

struct HttpResult {
    HttpFailure failure = HttpFailure::none;
    std::string error;   // the client's description when it failed
    bool head_seen = false;
    bool partial = false;   // the body ended before its declared length
    HttpHead head;
};

// `on_head` runs once the final response head is in (false aborts); `on_chunk` gets each piece of the body
// as it arrives (false aborts).
HttpResult http_exchange(const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
                         const std::function<bool(std::string_view)>& on_chunk);

// Runs one network exchange on a thread of its own. Transfers may last minutes (a download may take 600 s);
// on the shared blocking pool a few of them would hold up the page's asset loads.
void run_transfer(std::function<void()> fn);

// The standard reason phrase of a status, or nothing.
std::optional<std::string_view> reason_phrase(long status);
// The client's text for an error status: "HTTP status 404 Not Found".
std::string status_error(long status);
// A URL fit for a log line: no user information, query or fragment. Unparsable text gives "<bad URL>".
std::string url_for_log(std::string_view url);
// Whether a header value is acceptable (no control characters other than tab).
bool valid_header_value(std::string_view value);

}  // namespace desktop
