// vyr_connect, vyr_disconnect and vyr_is_connected.
#include "common/log.hpp"
#include "session/core/command_task.hpp"
#include "session/core/commands.hpp"
#include "session/core/parameter_value.hpp"
#include "session/core/session_actor.hpp"

namespace session {

using namespace detail;

namespace {

// The byte the login is scrambled with; the server applies the same one.
constexpr std::uint8_t kLoginScramble = kelvo::kDefaultLoginScramble;

kelvo::ClientConfig client_config(const host::CommandCall& c, const SessionTimings& t) {
    kelvo::ClientConfig cfg;
    cfg.host = c.text("ip");
    cfg.port = parse_port(c.text("port"));
    cfg.user = c.text("user");
    cfg.password = c.text("password");
    cfg.command_capacity = 64;
    cfg.event_capacity = 128;
    cfg.login_scramble = kLoginScramble;
    cfg.heartbeat_interval = t.heartbeat_interval;
    cfg.keepalive_timeout = t.keepalive_timeout;
    return cfg;
}

// Runs on the link's thread through run_session_task. The answer is null once the connect call has
// finished, so it carries no error text of its own.
asio::awaitable<Answer> connect_body(const host::CommandCall& c, VyrState& state) {
    host::App* app = &c.app;
    // Captures the App pointer and not the call, because the emitter is moved into the session
    // state while c is only a reference to this one call. The App must outlive every copy of the
    // emitter.
    Emitter emit = [app](std::string_view name, nlohmann::json payload) { app->emit(name, std::move(payload)); };
    asio::any_io_executor executor = app->runtime().link().get_executor();
    kelvo::ClientConfig config = client_config(c, state.timings());
    // The monitor socket waits while the pages are behind with their events.
    config.event_budget = app->event_budget();
    co_await state.connect(std::move(executor), std::move(emit), std::move(config));
    co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> disconnect_body(const host::CommandCall&, VyrState& state) {
    co_await state.disconnect();
    co_return nlohmann::json(nullptr);
}

}  // namespace

// Without a managed VyrState, run_session_task rejects the call before the body starts; the same
// holds for disconnecting.
void vyr_connect(const CallPtr& c) { run_session_task(c, connect_body); }
void vyr_disconnect(const CallPtr& c) { run_session_task(c, disconnect_body); }

void vyr_is_connected(const CallPtr& c) {
    auto state = c->app.try_state<VyrState>();
    // A state that is not managed counts as not connected, so this answers false where the other
    // two commands reject.
    c->resolve(nlohmann::json(state && state->is_connected()));
}

}  // namespace session
