// One named command on its way to its handler: the invocation, its extracted arguments and the way back.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "host/channel.hpp"
#include "host/core/types.hpp"

namespace host {

struct CommandCall {
    App& app;
    Invocation inv;
    nlohmann::json args;   // the extracted arguments by key; a channel argument as its id number

    // Exactly one answer per call; later ones are ignored.
    void resolve(nlohmann::json value) const { inv.responder.resolve(std::move(value)); }
    void reject(std::string reason) const { inv.responder.reject(nlohmann::json(std::move(reason))); }
    void answer(std::expected<nlohmann::json, std::string> result) const;

    // The text argument `key` (the argument reader has checked its kind).
    const std::string& text(std::string_view key) const;
    // The calling view's channel named by the channel argument `key`, bound to the page it shows now.
    Channel channel(std::string_view key) const;
};

// A command's routine. Main-thread commands run on the GTK main thread and answer at once; task commands
// run on a runtime thread and answer whenever they are done (blocking work goes to the blocking pool).
using CommandHandler = void (*)(const std::shared_ptr<CommandCall>&);

}  // namespace host
