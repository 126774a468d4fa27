// Request heads, the request's length and the bytes written to the local client.
#include <gtest/gtest.h>

#include <string>

#include "session/configurator/http_heads.hpp"
#include "session/configurator/proxy_http.hpp"

using namespace session;

namespace {

// Feeds each byte string to parse_request_head and checks which of three outcomes comes back: a
// parsed head, a request for more bytes, or an error with a fixed text. Incomplete and invalid
// have to stay apart, because input that can still become a valid head must not be refused early.
TEST(RequestHead, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // "" complete, "…" incomplete
    };
    // Builds a complete head with n distinct headers, so many(2) gives the request line, "H0: v",
    // "H1: v" and the blank line. Called with 64 and 65, it pins both sides of the header limit.
    auto many = [](int n) {
        std::string s = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    };
    // An unfinished head is an error as soon as no further bytes could make it valid: "GET /
    // HTTP/1" may still grow into a version, "GET / HTTX" cannot. A bare LF ends a line, but a CR
    // must be followed by LF. The NUL case passes its length, 21, explicitly, since a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {"complete", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"64 headers", many(64), ""},
        {"incomplete", "GET /a HTTP/1.1\r\nHost: x\r\n", "…"},
        {"65 headers", many(65), "too many headers"},
        {"space in a name", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", "invalid header name"},
        {"control in a name", "GET / HTTP/1.1\r\nHo\x01st: x\r\n\r\n", "invalid header name"},
        {"control in a value", "GET / HTTP/1.1\r\nHost: x\x01y\r\n\r\n", "invalid header value"},
        {"lone CR", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", "invalid new line"},
        {"version", "GET / HTTP/2.0\r\n\r\n", "invalid HTTP version"},
        {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "invalid token"},
        {"TAB in target", "GET /a\tb HTTP/1.1\r\n\r\n", "invalid token"},
        {"DEL in target", "GET /a\x7f HTTP/1.1\r\n\r\n", "invalid token"},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", ""},
        {"unregistered method", "FOO.BAR / HTTP/1.1\r\n\r\n", ""},
        {"authority-form target", "GET board.lan:443 HTTP/1.1\r\n\r\n", ""},
        {"method not a token", "GE(T / HTTP/1.1\r\n\r\n", "invalid token"},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", "invalid token"},
        {"method incomplete", "PROPFI", "…"},
        {"target incomplete", "get /abc", "…"},
        {"version incomplete", "GET / HTTP/1", "…"},
        {"line end incomplete", "GET / HTTP/1.1\r", "…"},
        {"not a version", "GET / XTTP/1.1\r\n\r\n", "invalid HTTP version"},
        {"version cut short", "GET / HTTX", "invalid HTTP version"},
        {"space after the version", "GET / HTTP/1.1 \r\n\r\n", "invalid new line"},
        {"text after the version", "GET / HTTP/1.1x\r\n\r\n", "invalid new line"},
        {"CR without LF after the version", "GET / HTTP/1.1\rx\n\r\n", "invalid new line"},
        {"folded header line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "invalid header name"},
        {"short method, bare LF", "A / HTTP/1.0\nHost: x\n\n", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_request_head(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<ParsedHead>(r)) << c.name;
        } else if (c.error == "…") {
            EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(r)) << c.name;
        } else {
            // This must be an ASSERT: std::get on the next line throws if the variant holds
            // another outcome.
            ASSERT_TRUE(std::holds_alternative<HeadError>(r)) << c.name;
            EXPECT_EQ(std::get<HeadError>(r).text, c.error) << c.name;
        }
    }
}

// Trailing white space of a value is dropped, as HTTP defines a field value.
TEST(RequestHead, AnyTokenMethodAsReceived) {
    // The empty line before the request line is skipped, yet its two bytes still count towards the
    // head's length.
    std::string bytes = "\r\nget /a%20b HTTP/1.0\r\nHost: h \t\r\nContent-Length: 2\r\n\r\nxy";
    auto r = parse_request_head(bytes);
    ASSERT_TRUE(std::holds_alternative<ParsedHead>(r));
    const auto& h = std::get<ParsedHead>(r);
    EXPECT_EQ(h.method, "get");
    // The target is kept undecoded, so %20 stays three characters.
    EXPECT_EQ(h.target, "/a%20b");
    EXPECT_EQ(h.headers, (HeaderList{{"Host", "h"}, {"Content-Length", "2"}}));
    // The length is an offset into the caller's buffer, 55 here, counting the leading CRLF and the
    // closing blank line. What follows it is the start of the body.
    EXPECT_EQ(bytes.substr(h.length), "xy");

    // The same offset must hold when lines end in a bare LF: 13 + 5 + 1 = 19 bytes, leaving "z".
    std::string shorter = "A * HTTP/1.0\nB: c\n\nz";
    auto s = parse_request_head(shorter);
    ASSERT_TRUE(std::holds_alternative<ParsedHead>(s));
    EXPECT_EQ(std::get<ParsedHead>(s).headers, (HeaderList{{"B", "c"}}));
    EXPECT_EQ(shorter.substr(std::get<ParsedHead>(s).length), "z");
}

TEST(RequestHead, FieldsAndLengthAsReceived) {
    // Content-Length and Transfer-Encoding are judged by the proxy, not refused by the parser.
    std::string bytes = "POST /p?q=1 HTTP/1.1\r\nHOST: h\r\ncontent-length: +3\r\nContent-Length: 4\r\n"
                        "Transfer-Encoding: gzip\r\nX: \xff\r\n\r\nabcdef";
    auto r = parse_request_head(bytes);
    ASSERT_TRUE(std::holds_alternative<ParsedHead>(r));
    const auto& h = std::get<ParsedHead>(r);
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/p?q=1");
    // Names keep their case, and repeated headers stay separate and in order. The byte 0xFF is not
    // valid UTF-8, so the value comes back as the replacement character U+FFFD, three bytes long.
    EXPECT_EQ(h.headers, (HeaderList{{"HOST", "h"},
                                     {"content-length", "+3"},
                                     {"Content-Length", "4"},
                                     {"Transfer-Encoding", "gzip"},
                                     {"X", "\xEF\xBF\xBD"}}));
    // The head ends at the blank line whatever length is declared: all six bytes remain, though
    // the headers say 3 and 4.
    EXPECT_EQ(bytes.substr(h.length), "abcdef");
    // Names are matched without regard to case and the first length wins, so "+3" gives 3 and the
    // later 4 is not used.
    EXPECT_EQ(content_length(h.headers), 3u);
}

// No header means a length of 0, while an unusable value gives nullopt, so a caller can tell "no
// body" from "bad request". Surrounding spaces and a leading plus are accepted. The last value has
// 23 digits and does not fit in 64 bits, so it is refused rather than wrapped.
TEST(ContentLength, Table) {
    struct Case {
        HeaderList headers;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {{}, 0},
        {{{"Content-Length", " 12 "}}, 12},
        {{{"CONTENT-LENGTH", "+65536"}}, 65536},
        {{{"Content-Length", "x"}}, std::nullopt},
        {{{"Content-Length", ""}}, std::nullopt},
        {{{"Content-Length", "-1"}}, std::nullopt},
        {{{"Content-Length", "1 2"}}, std::nullopt},
        {{{"Content-Length", "99999999999999999999999"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(content_length(c.headers), c.expected);
}

// Compares whole answers byte for byte, so header order counts too: kept headers first, then the
// length if there is one, then "Connection: close". The length is taken from the body actually
// written, 3 for "abc" although the headers claim 99. Only a head-only answer repeats a declared
// length, as it has no body to measure.
TEST(WriteHttpResponse, Table) {
    struct Case {
        const char* name;
        ProxyResponse answer;
        std::string expected;
    };
    // Unless head_only is passed, the answer is an ordinary one whose body is written, except for
    // statuses such as 204 and 304 that carry none.
    auto resp = [](std::uint16_t status, HeaderList headers, std::string body, bool head_only = false) {
        ProxyResponse r;
        r.status = status;
        r.headers = std::move(headers);
        r.body = std::move(body);
        r.head_only = head_only;
        return r;
    };
    const Case cases[] = {
        {"own length, connection-level headers dropped",
         resp(200, {{"Transfer-Encoding", "chunked"}, {"X", "1"}, {"connection", "keep-alive"}, {"Keep-Alive", "t"},
                    {"Content-Length", "99"}, {"Proxy-Connection", "x"}},
              "abc"),
         "HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"head answer carries the board's last length, no body",
         resp(200, {{"Content-Length", "5"}, {"content-length", "7"}}, "ignored", true),
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"},
        {"head answer without a length", resp(404, {}, "", true), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"204 has neither length nor body", resp(204, {}, "x"), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"304 likewise", resp(304, {{"ETag", "e"}}, "x"), "HTTP/1.1 304 Not Modified\r\nETag: e\r\nConnection: close\r\n\r\n"},
        {"unknown code", resp(299, {}, ""), "HTTP/1.1 299 Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"text answer", text_response(421, "unexpected Host"),
         "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
         "Connection: close\r\n\r\nunexpected Host"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_http_response(c.answer), c.expected) << c.name;
    // Only the status line is compared for these codes. The CRLF in the expected prefix makes the
    // phrase match to its end, so a longer phrase would fail too.
    const std::pair<int, const char*> phrases[] = {{201, "Created"}, {206, "Partial Content"}, {301, "Moved Permanently"},
                                                   {302, "Found"}, {303, "See Other"}, {307, "Temporary Redirect"},
                                                   {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
                                                   {403, "Forbidden"}, {405, "Method Not Allowed"}, {413, "Payload Too Large"},
                                                   {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
                                                   {501, "Not Implemented"}, {502, "Bad Gateway"}};
    for (auto [code, phrase] : phrases)
        EXPECT_TRUE(write_http_response(resp(static_cast<std::uint16_t>(code), {}, "")).starts_with(
            "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n"))
            << code;
}

}  // namespace
