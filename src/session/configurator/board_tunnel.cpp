/*
 * Turns one proxied request into a single shell line for the board, and curl's raw output back
 * into a response. curl_command checks the method, filters and quotes the headers and builds the
 * line around temporary files that share one base name, of the kind proxy_temp_base makes. The
 * line prints curl's exit code with either the compressed answer or its size; split_rc cuts a code
 * from the text after it, and parse_board_answer takes the answer once it is plain HTTP again.
 * Apart from the counter behind the temporary names, the functions share no state.
 */
#include "session/configurator/board_tunnel.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "session/configurator/configurator_limits.hpp"
#include "session/configurator/http_heads.hpp"

namespace session {
namespace {

// A name passes only on an exact match in lower case. Host and Content-Length are not listed, so
// curl writes its own for the loopback request.
bool forwarded_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "range",           "accept",          "cookie",           "content-type",      "authorization",
        "if-none-match",   "accept-language", "x-requested-with", "if-modified-since",
    };
    std::string lower = common::ascii_lower(name);
    for (auto n : kNames)
        if (lower == n) return true;
    return false;
}

// The cast keeps UTF-8 bytes from 0x80 up from counting as negative where char is signed.
// curl_command leaves out a header that fails here and still sends the request.
bool value_has_controls(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t') return true;
    }
    return false;
}

// Case-sensitive, and more than a courtesy: curl_command puts the method into the shell line
// unquoted, so a name added here must need no quoting.
bool is_supported_method(std::string_view m) {
    return m == "GET" || m == "PUT" || m == "HEAD" || m == "POST" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

// Drops Secure and Domain, since the browser gets the cookie over plain HTTP from a loopback
// address. Other pieces keep their spacing: "a=1; Secure; Path=/" becomes "a=1; Path=/".
std::string local_cookie_attributes(std::string_view value) {
    std::string out;
    bool first = true;
    size_t start = 0;
    while (true) {
        size_t end = value.find(';', start);
        std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string lower = common::ascii_lower(common::trim(piece));
        if (lower != "secure" && !lower.starts_with("domain=")) {
            if (!first) out.push_back(';');
            out.append(piece);
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string decimal_u128(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string digits;
    while (v != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

}  // namespace

bool is_blazor_poll(const ProxiedRequest& request) {
    if (request.method != "GET") return false;
    std::string_view path = request.path;
    return path.substr(0, path.find('?')).ends_with("/_blazor");
}

std::string proxy_temp_base() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = counter.fetch_add(1);
    std::random_device rd;  // the system's random source
    unsigned __int128 r = 0;
    // Four 32-bit draws fill the 128 bits, each pushing the earlier ones up.
    for (int i = 0; i < 4; ++i) r = (r << 32) | static_cast<std::uint32_t>(rd());
    return fmt::format("/tmp/.vyw.{}.{}.{}", ::getpid(), n, decimal_u128(r));
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::expected<std::string, std::string> curl_command(const ProxiedRequest& request, std::string_view base,
                                                     std::uint16_t board_port) {
    if (!is_supported_method(request.method))
        return std::unexpected(fmt::format("method {} is not supported", request.method));
    const bool tls = board_port == 443 || board_port == 8443;
    // -g keeps brackets and braces in the path literal, -i puts the head into the output for
    // parse_board_answer, and the empty Expect stops curl from waiting for a 100 answer. A poll
    // gets 1 second, so it does not occupy the command channel for long.
    std::string curl = fmt::format("curl -g -s -i --max-time {} --max-filesize {} -H 'Expect:'",
                                   is_blazor_poll(request) ? 1 : 8, kConfiguratorLimits.board_answer);
    if (tls) curl += " -k";
    // With -X HEAD curl would still wait for a body; -I makes it stop after the head.
    if (request.method == "HEAD")
        curl += " -I";
    else
        curl += " -X " + request.method;
    for (const auto& [name, value] : request.headers) {
        if (!forwarded_header(name) || value_has_controls(value)) continue;
        curl += " -H " + shell_quote(name + ": " + value);
    }
    // Owner-only files, and never written through a file that is already there.
    std::string line = "umask 077; set -C; ";
    // Base64 carries zero bytes and line breaks through the command line; the file must be
    // complete before curl opens it.
    if (!request.body.empty()) {
        line += fmt::format("printf %s {} | base64 -d > {}.in; ", shell_quote(common::base64_encode(request.body)), base);
        curl += fmt::format(" --data-binary @{}.in", base);
    } else if (request.method == "PUT" || request.method == "POST" || request.method == "PATCH") {
        curl += " --data-binary ''";
    }
    curl += " " + shell_quote(fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", board_port, request.path));
    line += "{ " + curl;
    // A pipeline reports its last command's status, so curl's own goes through the .rc file. The
    // size test looks at compressed bytes: 98,304 still travel inline after "D:0:", while 98,305
    // print "S:0:98305" and leave the .gz file on the board for reading in chunks.
    line += fmt::format(
        " 2>/dev/null; echo $? > {0}.rc; }} | head -c {1} | gzip -1 > {0}.gz; rc=$(cat {0}.rc); rm -f {0}.in {0}.rc; "
        "n=$(wc -c < {0}.gz); if [ \"$n\" -le {2} ]; then echo \"D:$rc:$(base64 -w0 {0}.gz)\"; rm -f {0}.gz; "
        "else echo \"S:$rc:$n\"; fi",
        base, kConfiguratorLimits.board_answer, kBoardChunk);
    return line;
}

std::optional<std::pair<std::int32_t, std::string_view>> split_rc(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view num = common::trim(text.substr(0, colon));
    // from_chars takes a minus sign but no plus, so one plus is removed here; "+-5" must not slip
    // through as -5.
    if (num.starts_with('+')) {
        num.remove_prefix(1);
        if (num.starts_with('-')) return std::nullopt;
    }
    if (num.empty() || num == "-") return std::nullopt;
    std::int32_t rc = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), rc);
    if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
    return std::pair{rc, text.substr(colon + 1)};
}

std::expected<ProxyResponse, std::string> parse_board_answer(std::string_view bytes, bool head_only) {
    while (true) {
        if (bytes.empty()) return std::unexpected(std::string("no response (is the web server on the board running?)"));
        auto parsed = parse_response_head(bytes);
        auto* head = std::get_if<ParsedHead>(&parsed);
        if (!head) return std::unexpected(std::string("the board's answer is not HTTP"));
        // An interim head has no body, so the next head starts right after it.
        if (head->status >= 100 && head->status <= 199) {
            bytes.remove_prefix(head->length);
            continue;
        }
        ProxyResponse answer;
        answer.status = head->status;
        answer.head_only = head_only;
        answer.headers = std::move(head->headers);
        for (auto& [name, value] : answer.headers)
            if (common::ascii_lower(name) == "set-cookie") value = local_cookie_attributes(value);
        answer.body.assign(bytes.substr(head->length));
        return answer;
    }
}

}  // namespace session
