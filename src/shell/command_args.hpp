// The command table and argument extraction of the named commands: the 60 names, their argument keys and
// kinds, the states they take, whether they run on the main thread or as a task, and their handlers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command.hpp"
#include "host/core/types.hpp"

namespace shell {

enum class ArgKind { text, boolean, u32, opt_bool, opt_u64, opt_u16, opt_f64, opt_close_prompt, channel, results };
enum class Mode { main, task };
enum class StateKind { vyr, web_proxy, updater, open_file, roots };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::vector<ArgSpec> args;
    std::vector<StateKind> states;
    host::CommandHandler handler = nullptr;   // nullptr: the command answers "{name}: not available yet"
    bool raw_body = false;   // takes the raw body and headers instead of JSON arguments
};

const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive match; nothing for an unknown name.
const CommandSpec* find_command(std::string_view name);

// The extracted arguments as an object: each present argument under its key (a channel as its id number);
// absent optional arguments are left out. `raw` is true when the page sent a raw body instead of JSON.
// The error is the whole rejection text ("invalid args `{}` for command `{}`: {}").
// `repeated` names the object arguments whose JSON named a member twice.
std::expected<nlohmann::json, std::string> extract_args(const CommandSpec& def, const nlohmann::json& payload, bool raw,
                                                        const std::vector<host::RepeatedMember>& repeated = {});

// The rejection of a command that needs the roots before the set-up step has published them.
std::string state_not_managed(const CommandSpec& def, std::string_view field);

// The JSON reader's descriptions of a value ("string \"5\"", "integer `3`", "map", ...).
std::string describe_json(const nlohmann::json& value);

// A close prompt from its JSON form (object or array of three strings); the error is the reader's text.
struct ClosePrompt {
    std::string message;
    std::string yes;
    std::string cancel;
    bool operator==(const ClosePrompt&) const = default;
};
// `repeated` are the members that the object form named more than once.
std::expected<ClosePrompt, std::string> parse_close_prompt(const nlohmann::json& value,
                                                           const std::vector<std::string_view>& repeated = {});

}  // namespace shell
