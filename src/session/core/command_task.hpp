// Runs a session command's body as a coroutine on the runtime and answers the call with its outcome.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/command.hpp"
#include "session/core/command_ops.hpp"
#include "session/core/vyr_state.hpp"

namespace session::detail {

using session::Answer;
using Body = asio::awaitable<Answer> (*)(const host::CommandCall& call, VyrState& state);

inline asio::awaitable<void> answer_with(std::shared_ptr<host::CommandCall> call, std::shared_ptr<VyrState> state,
                                         Body body) {
    auto r = co_await body(*call, *state);
    call->answer(std::move(r));
}

// On the link's thread, where the session runs: a frame goes from the command to the socket without waking
// another thread.
inline void run_session_task(const std::shared_ptr<host::CommandCall>& call, Body body) {
    auto state = call->app.try_state<VyrState>();
    if (!state) return call->reject("state not managed");
    call->app.runtime().co_spawn_on_link(answer_with(call, std::move(state), body));
}

// Null when the step succeeded, else its failure text.
template <class T>
Answer null_or_error(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

}  // namespace session::detail
