// What every blocking-call operation receives and answers.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/file_source.hpp"
#include "shell/roots.hpp"

namespace bridge {

// Everything an operation may need besides its arguments; built once the set-up step has run.
struct CallContext {
    const shell::Roots* roots = nullptr;
    const host::FileSource* assets = nullptr;      // the web application's own files (read fallback)
    std::function<std::string()> accent_colour;     // answers systemAccentColor; never fails
};

// An operation's value, or its error text.
using OpResult = std::expected<nlohmann::json, std::string>;
using OpFn = OpResult (*)(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
