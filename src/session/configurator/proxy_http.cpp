/*
 * Builds plain-text answers, reads the body length a request declares and turns a ProxyResponse
 * into the bytes of one HTTP/1.1 message. The functions share no state. The writer drops the
 * framing headers that an answer carries and adds its own, so that the length sent fits the body
 * held here, and it announces a close after the message.
 */
#include "session/configurator/proxy_http.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"

namespace session {
namespace {

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Status";
    }
}

// HTTP ends these answers at the blank line, so write_http_response leaves out both length and
// body for them, even when the answer holds one.
bool has_no_body(std::uint16_t status) {
    return status == 204 || status == 304 || (status >= 100 && status <= 199);
}

}  // namespace

ProxyResponse text_response(std::uint16_t status, std::string_view text) {
    ProxyResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body.assign(text);
    return r;
}

std::optional<std::uint64_t> content_length(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (!common::ascii_iequals(name, "content-length")) continue;
        std::string_view v = common::trim(value);
        // from_chars takes no plus sign, so one is dropped: "+12" reads as 12, while "++12" fails
        // the digit test below.
        if (v.starts_with('+')) v.remove_prefix(1);
        if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Trailing text as in "12abc" leaves end short of the value's end, and a number beyond 64
        // bits sets ec; both count as unreadable.
        if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
        return n;
    }
    return 0;
}

std::string write_http_response(const ProxyResponse& answer) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason_phrase(answer.status));
    std::optional<std::string_view> board_length;
    for (const auto& [name, value] : answer.headers) {
        if (common::ascii_iequals(name, "content-length")) {
            board_length = value;
            continue;
        }
        if (common::ascii_iequals(name, "connection") || common::ascii_iequals(name, "keep-alive") || common::ascii_iequals(name, "proxy-connection") ||
            common::ascii_iequals(name, "transfer-encoding"))
            continue;
        out += fmt::format("{}: {}\r\n", name, value);
    }
    // A HEAD answer repeats the length header it was given, as the empty body says nothing about
    // the size a GET would have.
    if (answer.head_only) {
        if (board_length) out += fmt::format("Content-Length: {}\r\n", *board_length);
    } else if (!has_no_body(answer.status)) {
        out += fmt::format("Content-Length: {}\r\n", answer.body.size());
    }
    out += "Connection: close\r\n\r\n";
    if (!answer.head_only && !has_no_body(answer.status)) out += answer.body;
    return out;
}

}  // namespace session
