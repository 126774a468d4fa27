// Plain records exchanged between the web-view host layer and the program's handlers.
// They carry no GTK or WebKit types, so handlers can be tested without a web view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

// Header names are stored lower-case.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name);

// The origin every page of ours has; commands and blocking calls are served to it alone.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The text cut to HostLimits::toolkit_text bytes at a character boundary.
std::string toolkit_text(std::string_view text);

// One request of a custom scheme (the blocking calls use "vyr").
struct SchemeRequest {
    std::string method;          // "POST", "OPTIONS", ...
    std::string uri;
    Headers headers;             // includes "origin" when the page sent one
    std::string body;            // empty when the request had none or it was refused
    std::string webview_label;   // the requesting web view's window label; empty when unknown
    bool trusted = false;        // set by the host: the requesting view shows a page of our origin, the
                                 // Origin header names it and the application's script sent it
};

struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string body;
};

// Answers one command invocation exactly once; callable from any thread (the host posts the answer to
// the main thread). A responder dropped unanswered rejects with "command dropped".
class Responder {
public:
    using Fn = std::function<void(bool ok, nlohmann::json value)>;
    using TextFn = std::function<void(std::string json_text)>;   // a success as serialised JSON
    Responder() = default;
    explicit Responder(Fn fn, TextFn text_fn = {});
    void resolve(nlohmann::json value) const;
    // Resolves with an already serialised JSON value, its object keys in the order written.
    void resolve_text(std::string json_text) const;
    void reject(nlohmann::json reason) const;
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A member named twice in an object that is the value of a top-level key of a command's payload (the
// parsed payload keeps only the last one, so argument readers that refuse repeats look here).
struct RepeatedMember {
    std::string key;      // the top-level key (the argument)
    std::string member;   // a member of that object named more than once
    bool operator==(const RepeatedMember&) const = default;
};

// Parses a command's JSON payload. `repeated` gets, in the order of the text, each member that an object
// argument names more than once. Invalid JSON, nesting deeper than common::kMaxJsonDepth and more values than
// common::max_json_values give the error text.
std::expected<nlohmann::json, std::string> parse_payload(std::string_view text, std::vector<RepeatedMember>& repeated);

// Counts the pages a view has shown; readable from any thread. kGone once the window is destroyed.
struct PageCounter {
    static constexpr uint64_t kGone = UINT64_MAX;
    std::atomic<uint64_t> value{0};
};

// One invocation of a named command from a page.
struct Invocation {
    std::string command;
    nlohmann::json payload;                 // JSON payload (an object as a rule); null when raw
    std::vector<RepeatedMember> repeated_members;
    std::optional<std::string> raw_body;    // set when the page sent raw bytes instead of JSON
    Headers headers;
    std::string webview_label;
    std::shared_ptr<const PageCounter> page;   // the calling view's page counter, and its value at the call
    uint64_t page_seen = 0;
    Responder responder;
};

}  // namespace host
