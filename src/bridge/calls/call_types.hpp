// What every blocking-call operation receives and answers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/core/file_source.hpp"
#include "roots/roots.hpp"

namespace bridge {

// Everything an operation may need besides its arguments; built once the set-up step has run.
struct CallContext {
    const roots::Roots* roots = nullptr;
    const host::FileSource* assets = nullptr;      // the web application's own files (read fallback)
    std::function<std::string()> accent_colour;     // answers systemAccentColor; never fails
};

// An operation's error: the text the page gets and, when that text quotes an argument's content, the text
// for the log, which names the argument by position and length only.
struct OpError : std::string {
    OpError(std::string text) : std::string(std::move(text)) {}  // NOLINT: the page and the log see the same
    OpError(std::string text, std::string log) : std::string(std::move(text)), log_text(std::move(log)) {}
    std::string log_text;  // empty: log the page text
    const std::string& loggable() const { return log_text.empty() ? *this : log_text; }
};

// How a log line names a content argument.
inline std::string content_arg_text(std::size_t index, std::string_view content) {
    return fmt::format("argument #{}, {} bytes", index, content.size());
}

// An operation's value, or its error text.
using OpResult = std::expected<nlohmann::json, OpError>;
using OpFn = OpResult (*)(const CallContext& ctx, const nlohmann::json& args);

// The string argument at `index` (from 0), or "{op}: missing string arg #{index}" when it is absent or not
// a JSON string. `args` is the call's argument array.
inline std::expected<std::string, std::string> string_arg(std::string_view op, const nlohmann::json& args,
                                                          std::size_t index) {
    if (args.is_array() && index < args.size() && args[index].is_string())
        return args[index].get_ref<const std::string&>();
    return std::unexpected(fmt::format("{}: missing string arg #{}", op, index));
}

// As string_arg, without copying the text (for content arguments, which may be large); the view lives as
// long as `args`.
inline std::expected<std::string_view, std::string> string_arg_view(std::string_view op, const nlohmann::json& args,
                                                                    std::size_t index) {
    if (args.is_array() && index < args.size() && args[index].is_string())
        return std::string_view(args[index].get_ref<const std::string&>());
    return std::unexpected(fmt::format("{}: missing string arg #{}", op, index));
}

}  // namespace bridge
