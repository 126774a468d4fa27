// The program's one HTTP client: one exchange over libcurl, blocking (run it off the main loop). Only http
// and https are spoken, for redirects too; server certificates are checked against the system's roots.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct HttpRequest {
    std::string method = "GET";   // GET, POST or HEAD
    std::string url;              // sent as given (callers escape what a browser would)
    std::vector<std::string> headers;   // "Name: value"
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::milliseconds total_timeout{0};     // 0: none
    std::chrono::milliseconds stall_timeout{0};     // no byte for this long fails; 0: none
    std::chrono::milliseconds head_timeout{0};      // the final head not complete by then fails; 0: none
    // Runs after each receive from the network (and about once a second while nothing arrives); false aborts.
    std::function<bool()> after_receive;
    bool follow_redirects = true;                   // at most 10; when off, a redirect is the final answer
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
    bool partial = false;   // the body ended before its declared length or before its last chunk
    HttpHead head;
};

// `on_head` runs once the final response head is in (false aborts); `on_chunk` gets each piece of the body
// as it arrives (false aborts).
HttpResult http_exchange(const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
                         const std::function<bool(std::string_view)>& on_chunk);

// The standard reason phrase of a status, or nothing.
std::optional<std::string_view> reason_phrase(long status);
// The client's text for an error status: "HTTP status 404 Not Found".
std::string status_error(long status);

}  // namespace common
