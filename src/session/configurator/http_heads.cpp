#include "session/configurator/http_heads.hpp"

#include <http_parser.h>

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "session/configurator/configurator_limits.hpp"

namespace session {
namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && common::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

struct Reader {
    std::string_view original;
    const char* copy_start = nullptr;
    std::ptrdiff_t shift = 0;  // original offset minus copy offset past the request line
    size_t max_headers = 0;
    ParsedHead head;
    bool in_value = false;
    bool complete = false;
    std::string own_error;
    std::string pending_value;

    void flush_value() {
        // Trailing spaces and tabs are not part of a field value; the parser keeps them.
        while (!pending_value.empty() && (pending_value.back() == ' ' || pending_value.back() == '\t')) pending_value.pop_back();
        if (!head.headers.empty()) head.headers.back().second = common::lossy_utf8(pending_value);
        pending_value.clear();
    }
};

Reader& reader_of(http_parser* p) { return *static_cast<Reader*>(p->data); }

int on_header_field(http_parser* p, const char* at, size_t len) {
    Reader& r = reader_of(p);
    // The parser saw a copy with some names masked; names come from the original bytes.
    std::string_view name = r.original.substr(static_cast<size_t>(at - r.copy_start + r.shift), len);
    if (r.in_value || r.head.headers.empty()) {
        if (!r.head.headers.empty()) r.flush_value();
        if (r.head.headers.size() == r.max_headers) {
            r.own_error = "too many headers";
            return 1;
        }
        r.head.headers.emplace_back();
        r.in_value = false;
    }
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); })) {
        r.own_error = "invalid header name";
        return 1;
    }
    r.head.headers.back().first.append(name);
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t len) {
    Reader& r = reader_of(p);
    // A value piece right at a line's start is a folded line: no header name begins with white space.
    if (at > r.copy_start && at[-1] == '\n') {
        r.own_error = "invalid header name";
        return 1;
    }
    r.in_value = true;
    r.pending_value.append(at, len);
    return 0;
}

int on_headers_complete(http_parser* p) {
    Reader& r = reader_of(p);
    if (!r.head.headers.empty()) r.flush_value();
    r.complete = true;
    http_parser_pause(p, 1);
    return 0;
}

std::string error_text(http_errno err, std::string_view bytes, size_t at) {
    switch (err) {
    case HPE_INVALID_VERSION:
        return "invalid HTTP version";
    case HPE_LF_EXPECTED:
    case HPE_STRICT:
        return "invalid new line";
    case HPE_INVALID_HEADER_TOKEN: {
        // A ':' earlier on the failing line means the fault is in the value.
        size_t line = bytes.substr(0, at).rfind('\n');
        line = line == std::string_view::npos ? 0 : line + 1;
        bool in_value = bytes.substr(line, at - line).find(':') != std::string_view::npos;
        return in_value ? "invalid header value" : "invalid header name";
    }
    default:
        return "invalid token";
    }
}

struct RequestLine {
    size_t method_begin = 0;
    size_t line_end = 0;  // just past the line's LF
    std::string method;
    std::string target;
};

// The request line is read here: the parser knows only registered upper-case methods (any other token must
// reach the method check and its own answer) and lets TAB and FF through in a target.
std::variant<RequestLine, HeadIncomplete, HeadError> scan_request_line(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n')) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') return HeadError{"invalid new line"};
        ++i;
    }
    RequestLine line;
    line.method_begin = i;
    while (i < bytes.size() && is_tchar(static_cast<unsigned char>(bytes[i]))) ++i;
    if (i == bytes.size()) return HeadIncomplete{};
    if (bytes[i] != ' ' || i == line.method_begin) return HeadError{"invalid token"};
    line.method = bytes.substr(line.method_begin, i - line.method_begin);
    const size_t target_begin = ++i;
    for (; i < bytes.size() && bytes[i] != ' '; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x21 || c == 0x7F) return HeadError{"invalid token"};
    }
    if (i == bytes.size()) return HeadIncomplete{};
    if (i == target_begin) return HeadError{"invalid token"};
    line.target = bytes.substr(target_begin, i - target_begin);
    ++i;
    constexpr std::string_view kVersion = "HTTP/1.";
    const std::string_view version = bytes.substr(i, 8);
    if (version.substr(0, kVersion.size()) != kVersion.substr(0, version.size())) return HeadError{"invalid HTTP version"};
    if (version.size() < 8) return HeadIncomplete{};
    if (version[7] != '0' && version[7] != '1') return HeadError{"invalid HTTP version"};
    i += 8;
    if (i < bytes.size() && bytes[i] == '\r') ++i;
    if (i == bytes.size()) return HeadIncomplete{};
    if (bytes[i] != '\n') return HeadError{"invalid new line"};
    line.line_end = i + 1;
    return line;
}

HeadResult parse_head(std::string_view bytes, http_parser_type type, size_t max_headers) {
    // libhttp-parser checks Content-Length and Transfer-Encoding itself (duplicates, a "+" sign, chunked
    // with a length); those are judged by the proxy's own rules, so the parser sees them under masked names.
    std::string copy(bytes);
    RequestLine line;
    if (type == HTTP_REQUEST) {
        auto scanned = scan_request_line(bytes);
        if (auto* err = std::get_if<HeadError>(&scanned)) return *err;
        if (std::holds_alternative<HeadIncomplete>(scanned)) return HeadIncomplete{};
        line = std::move(std::get<RequestLine>(scanned));
        // The parser sees a plain request line in its place; offsets past it shift by the difference.
        copy = std::string(bytes.substr(0, line.method_begin)) + "GET / HTTP/1.1\r\n" + std::string(bytes.substr(line.line_end));
    }
    const auto shift = static_cast<std::ptrdiff_t>(bytes.size()) - static_cast<std::ptrdiff_t>(copy.size());
    for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] != '\n') continue;
        std::string_view rest = std::string_view(copy).substr(i + 1);
        if (iequals_prefix(rest, "content-length") || iequals_prefix(rest, "transfer-encoding")) copy[i + 1] = 'x';
    }
    Reader r;
    r.original = bytes;
    r.copy_start = copy.data();
    r.shift = shift;
    r.max_headers = max_headers;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;
    http_parser parser;
    http_parser_init(&parser, type);
    parser.data = &r;
    size_t used = http_parser_execute(&parser, &settings, copy.data(), copy.size());
    auto err = HTTP_PARSER_ERRNO(&parser);
    if (!r.own_error.empty()) return HeadError{r.own_error};
    if (r.complete) {
        if (parser.http_major != 1 || parser.http_minor > 1) return HeadError{"invalid HTTP version"};
        r.head.length = static_cast<size_t>(static_cast<std::ptrdiff_t>(used + 1) + shift);  // paused on the head's last line feed
        if (type == HTTP_REQUEST) {
            r.head.method = std::move(line.method);
            r.head.target = std::move(line.target);
        } else {
            r.head.status = static_cast<std::uint16_t>(parser.status_code);
        }
        return std::move(r.head);
    }
    if (err != HPE_OK) return HeadError{error_text(err, bytes, static_cast<size_t>(static_cast<std::ptrdiff_t>(used) + shift))};
    return HeadIncomplete{};
}

}  // namespace

HeadResult parse_request_head(std::string_view bytes) {
    return parse_head(bytes, HTTP_REQUEST, kConfiguratorLimits.request_headers);
}

HeadResult parse_response_head(std::string_view bytes) {
    return parse_head(bytes, HTTP_RESPONSE, kConfiguratorLimits.response_headers);
}

}  // namespace session
