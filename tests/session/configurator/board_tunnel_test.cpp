// The tunnel's pure pieces: command lines, reply splitting and the reading of the board's answer.
#include <gtest/gtest.h>

#include <string>

#include "session/configurator/board_tunnel.hpp"

using namespace session;

namespace {

// Checks the steps around an exchange without any board. curl_command turns a request into one
// shell line whose files share a base name from proxy_temp_base; split_rc takes curl's exit code
// off the reply, and parse_board_answer reads the unpacked HTTP bytes. Expected command lines are
// compared as whole strings, so a change in quoting, option order or clean-up shows up here. The
// fixed base makes those strings predictable.
const std::string kBase = "/tmp/.vyw.7.0.42";
// The exit code goes through the .rc file because a pipeline reports the status of its last
// command, here gzip, not curl's. head caps the output at 24 MiB before packing. Up to 98,304
// packed bytes are printed at once as D and the .gz file is deleted; above that only the size is
// printed as S and the file stays for later reads.
const std::string kTail =
    " 2>/dev/null; echo $? > /tmp/.vyw.7.0.42.rc; } | head -c 25165824 | gzip -1 > /tmp/.vyw.7.0.42.gz; "
    "rc=$(cat /tmp/.vyw.7.0.42.rc); rm -f /tmp/.vyw.7.0.42.in /tmp/.vyw.7.0.42.rc; n=$(wc -c < /tmp/.vyw.7.0.42.gz); "
    "if [ \"$n\" -le 98304 ]; then echo \"D:$rc:$(base64 -w0 /tmp/.vyw.7.0.42.gz)\"; rm -f /tmp/.vyw.7.0.42.gz; "
    "else echo \"S:$rc:$n\"; fi";

// The braces fill ProxiedRequest by position: method, path, headers, body.
ProxiedRequest req(std::string method, std::string path, HeaderList headers = {}, std::string body = {}) {
    return {std::move(method), std::move(path), std::move(headers), std::move(body)};
}

TEST(CurlCommand, GoldenLines) {
    struct Case {
        const char* name;
        ProxiedRequest request;
        std::uint16_t port;
        std::string expected;
    };
    // umask 077 keeps the files readable by their owner only, and set -C makes > refuse a file
    // that already exists.
    const std::string pre = "umask 077; set -C; ";
    // -g stops curl from expanding brackets and braces in the address, -i puts the response head
    // into the output, and the empty Expect header keeps curl from waiting for a 100 Continue.
    const std::string curl8 = "{ curl -g -s -i --max-time 8 --max-filesize 25165824 -H 'Expect:'";
    // The body row holds a quote and a zero byte, which a shell argument cannot carry, so it
    // travels as base64; its length 5 is explicit because a C string would end at the zero. In the
    // header row names match in any case but keep their spelling. Accept is dropped for its line
    // feed, while the tab in Range stays. A quote inside a quoted word becomes '\'' so that it
    // cannot end the word.
    const Case cases[] = {
        {"get on 80 keeps the port", req("GET", "/index.html?a=1"), 80,
         pre + curl8 + " -X GET 'http://127.0.0.1:80/index.html?a=1'" + kTail},
        {"delete without body has no body option", req("DELETE", "/x"), 80,
         pre + curl8 + " -X DELETE 'http://127.0.0.1:80/x'" + kTail},
        {"empty post sends an explicit empty body", req("POST", "/f"), 8080,
         pre + curl8 + " -X POST --data-binary '' 'http://127.0.0.1:8080/f'" + kTail},
        {"head uses -I", req("HEAD", "/"), 80, pre + curl8 + " -I 'http://127.0.0.1:80/'" + kTail},
        {"8443 is https without verification", req("GET", "/"), 8443,
         pre + curl8 + " -k -X GET 'https://127.0.0.1:8443/'" + kTail},
        {"443 too", req("OPTIONS", "/"), 443, pre + curl8 + " -k -X OPTIONS 'https://127.0.0.1:443/'" + kTail},
        {"long poll gets one second", req("GET", "/app/_blazor?id=3"), 80,
         pre + "{ curl -g -s -i --max-time 1 --max-filesize 25165824 -H 'Expect:' -X GET 'http://127.0.0.1:80/app/_blazor?id=3'" + kTail},
        {"body goes through a file", req("PUT", "/b", {}, std::string("a'b\0c", 5)), 80,
         pre + "printf %s 'YSdiAGM=' | base64 -d > /tmp/.vyw.7.0.42.in; " + curl8 +
             " -X PUT --data-binary @/tmp/.vyw.7.0.42.in 'http://127.0.0.1:80/b'" + kTail},
        {"quotes in the path are closed and reopened", req("GET", "/it's"), 80,
         pre + curl8 + " -X GET 'http://127.0.0.1:80/it'\\''s'" + kTail},
        {"headers: nine names kept in order, others and control characters dropped",
         req("GET", "/",
             {{"Host", "127.0.0.1:5"},
              {"Accept-LANGUAGE", "de"},
              {"Cookie", "a='x'"},
              {"X-Other", "1"},
              {"Accept", "a\nb"},
              {"Range", "bytes=0-1\t"},
              {"authorization", "Basic x"},
              {"If-None-Match", "\"e\""},
              {"X-Requested-With", "XMLHttpRequest"},
              {"If-Modified-Since", "d"},
              {"Content-Type", "text/plain"},
              {"Referer", "r"}}),
         80,
         pre + curl8 +
             " -X GET -H 'Accept-LANGUAGE: de' -H 'Cookie: a='\\''x'\\''' -H 'Range: bytes=0-1\t'"
             " -H 'authorization: Basic x' -H 'If-None-Match: \"e\"' -H 'X-Requested-With: XMLHttpRequest'"
             " -H 'If-Modified-Since: d' -H 'Content-Type: text/plain' 'http://127.0.0.1:80/'" + kTail},
    };
    for (const auto& c : cases) {
        auto line = curl_command(c.request, kBase, c.port);
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(*line, c.expected) << c.name;
    }
}

TEST(CurlCommand, RefusesOtherMethods) {
    // Methods are matched exactly, so lower-case "get" is refused as well, and so is an empty one.
    for (const char* m : {"get", "CONNECT", "TRACE", "PROPFIND", ""}) {
        auto line = curl_command(req(m, "/"), kBase, 80);
        ASSERT_FALSE(line) << m;
        EXPECT_EQ(line.error(), std::string("method ") + m + " is not supported");
    }
}

TEST(CurlCommand, TempBaseIsUnguessable) {
    // Two calls in one process must differ, or parallel requests would share files.
    std::string a = proxy_temp_base(), b = proxy_temp_base();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("/tmp/.vyw.")) << a;
    // pid, counter and a 128-bit decimal: only digits and dots after the prefix.
    EXPECT_EQ(a.find_first_not_of("0123456789.", 10), std::string::npos) << a;
    // A random 128-bit number has up to 39 digits. Fewer than 20 would need a value below 10^19,
    // which practically never occurs.
    auto last = a.substr(a.rfind('.') + 1);
    EXPECT_GE(last.size(), 20u) << a;  // far beyond a nanosecond count
}

// The path is cut at the first question mark and must then end in /_blazor. A slash or /_blazor
// inside the query therefore changes nothing, and /_blazor/negotiate is an ordinary request.
TEST(BlazorPoll, OnlyGetOfThePathBeforeTheQuery) {
    EXPECT_TRUE(is_blazor_poll(req("GET", "/_blazor")));
    EXPECT_TRUE(is_blazor_poll(req("GET", "/x/_blazor?id=1/_y")));
    EXPECT_FALSE(is_blazor_poll(req("POST", "/_blazor")));
    EXPECT_FALSE(is_blazor_poll(req("GET", "/_blazor/negotiate")));
    EXPECT_FALSE(is_blazor_poll(req("GET", "/a?x=/_blazor")));
}

// The text is split at the first colon, so " 28 : x:y" gives 28 and " x:y": blanks around the
// number are ignored, while the rest keeps its blanks and further colons. One sign is allowed. A
// value past the 32-bit range fails instead of wrapping around.
TEST(SplitRc, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::int32_t rc;
        std::string rest;
    } cases[] = {
        {"0:abc", true, 0, "abc"},
        {" 28 : x:y", true, 28, " x:y"},
        {"+7:", true, 7, ""},
        {"-1:z", true, -1, "z"},
        {"2147483647:", true, 2147483647, ""},
        {"2147483648:", false, 0, ""},
        {"abc", false, 0, ""},
        {":x", false, 0, ""},
        {"1 2:x", false, 0, ""},
        {"+-1:x", false, 0, ""},
        {"0x1:x", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = split_rc(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        // Failing rows have no result to read; their rc and rest are only fillers.
        if (!c.ok) continue;
        EXPECT_EQ(r->first, c.rc) << c.text;
        EXPECT_EQ(r->second, c.rest) << c.text;
    }
}

TEST(ParseBoardAnswer, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool head_only;
        // The fields after this one have defaults, so a failing row can end with its message.
        std::string error;  // empty: success
        std::uint16_t status = 0;
        HeaderList headers = {};
        std::string body = {};
    };
    // Length and chunking headers are passed on but not applied, since curl has already undone the
    // transfer coding: a Content-Length of 2 still leaves "abcd" whole. Secure and Domain are cut
    // from cookies in any case, even if nothing remains. A 100 answer is skipped, and if nothing
    // follows it counts as no response. The byte 0xff is not valid UTF-8 and becomes the
    // replacement character, EF BF BD.
    const Case cases[] = {
        {"plain answer, body whatever the length says", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: y\r\n\r\nabcd", false, "",
         200, {{"Content-Length", "2"}, {"X", "y"}}, "abcd"},
        {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nA: b\r\n\r\n", false, "", 204,
         {{"A", "b"}}, ""},
        {"bare line feeds", "HTTP/1.0 404 Not Found\nA: b\n\nx", false, "", 404, {{"A", "b"}}, "x"},
        {"chunked and a length together are just headers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", false, "", 200,
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, "hello"},
        {"cookie made local", "HTTP/1.1 200 OK\r\nset-COOKIE: a=b; Path=/; Secure; HttpOnly; Domain=board.lan\r\n\r\n", true,
         "", 200, {{"set-COOKIE", "a=b; Path=/; HttpOnly"}}, ""},
        {"cookie with only dropped pieces", "HTTP/1.1 200 OK\r\nSet-Cookie:  SECURE ;domain=x\r\n\r\n", false, "", 200,
         {{"Set-Cookie", ""}}, ""},
        {"invalid UTF-8 in a value", "HTTP/1.1 200 OK\r\nX: a\xff\r\n\r\n", false, "", 200, {{"X", "a\xEF\xBF\xBD"}}, ""},
        {"empty", "", false, "no response (is the web server on the board running?)"},
        {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", false,
         "no response (is the web server on the board running?)"},
        {"truncated head", "HTTP/1.1 200 OK\r\nX: y\r\n", false, "the board's answer is not HTTP"},
        {"not HTTP", "<html>hello</html>", false, "the board's answer is not HTTP"},
        {"version 2", "HTTP/2 200\r\n\r\n", false, "the board's answer is not HTTP"},
        {"folded header line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, "the board's answer is not HTTP"},
    };
    for (const auto& c : cases) {
        auto r = parse_board_answer(c.bytes, c.head_only);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            // The checks below would read a value that a failed parse does not have.
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->headers, c.headers) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
        // The flag is only passed through; it does not change how the bytes are read.
        EXPECT_EQ(r->head_only, c.head_only) << c.name;
        EXPECT_FALSE(r->poll_again) << c.name;
    }
}

TEST(ParseBoardAnswer, HeaderLimit) {
    // Builds a complete head with n different header lines, H0 to H(n-1), and no body.
    auto head = [](int n) {
        std::string s = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    };
    // 96 headers are the most an answer may have. One more rejects the whole answer instead of
    // dropping the surplus line.
    EXPECT_TRUE(parse_board_answer(head(96), false));
    auto r = parse_board_answer(head(97), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the board's answer is not HTTP");
}

}  // namespace
