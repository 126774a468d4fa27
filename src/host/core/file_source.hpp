// The application's source of web application files (the embedded table, possibly overlaid by an html
// folder on disk). Thread-safe: every call works on buffers of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class FileSource {
public:
    virtual ~FileSource() = default;
    // The plain bytes of the file with this key ("/index.html"), or nothing.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // Every entry of the embedded table as key and compressed bytes, in table order.
    virtual void iter(const std::function<void(std::string_view key, std::string_view compressed)>& fn) const = 0;
    // Content-security-policy hash sources for an html page ("'sha256-…'"); nothing by default.
    virtual std::vector<std::string> csp_hashes(std::string_view /*html_key*/) const { return {}; }
};

}  // namespace host
