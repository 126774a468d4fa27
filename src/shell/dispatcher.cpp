#include "shell/dispatcher.hpp"

#include <algorithm>
#include <expected>

#include <fmt/format.h>

#include "host/command.hpp"
#include "roots/roots.hpp"
#include "shell/command_args.hpp"

namespace shell {
namespace {

using json = nlohmann::json;

std::string state_field(StateKind k) {
    switch (k) {
        case StateKind::vyr: return "state";
        case StateKind::web_proxy: return "proxy";
        case StateKind::updater: return "state";
        case StateKind::open_file: return "state";
        case StateKind::roots: return "roots";
    }
    return "state";
}

// States first, then arguments; the first failure is the rejection text.
std::expected<void, std::string> extract(const CommandSpec& def, host::CommandCall& c) {
    for (auto k : def.states) {
        if (k == StateKind::roots && !c.app.try_state<roots::Roots>())
            return std::unexpected(state_not_managed(def, state_field(k)));
    }
    auto args = extract_args(def, c.inv.payload, c.inv.raw_body.has_value() && !def.raw_body, c.inv.repeated_members);
    if (!args) return std::unexpected(args.error());
    c.args = std::move(*args);
    return {};
}

void run(const CommandSpec& def, const std::shared_ptr<host::CommandCall>& call) {
    if (auto ok = extract(def, *call); !ok) return call->reject(ok.error());
    if (!def.handler) return call->reject(fmt::format("{}: not available yet", def.name));
    def.handler(call);
}

}  // namespace

bool dispatch_command(host::App& app, host::Invocation&& inv) {
    const CommandSpec* def = find_command(inv.command);
    if (!def) return false;
    auto call = std::make_shared<host::CommandCall>(host::CommandCall{app, std::move(inv), json()});
    if (def->mode == Mode::main) {
        run(*def, call);
        return true;
    }
    // Task commands report argument errors from the task, like every other outcome. Those of the server
    // session start on the link's thread, where the session runs.
    auto task = [def, call] { run(*def, call); };
    if (std::ranges::find(def->states, StateKind::vyr) != def->states.end())
        app.runtime().spawn_on_link(std::move(task));
    else
        app.runtime().spawn(std::move(task));
    return true;
}

}  // namespace shell
