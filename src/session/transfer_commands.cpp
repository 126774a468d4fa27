/*
 * Starts uploads, downloads and copies on behalf of host commands. Such a command collects the
 * managed states, turns its path into a local one, builds the environment and progress sink, and
 * hands the transfer's coroutine to run_then_resolve(), which spawns it and settles the call at
 * its end. The cancel and busy commands start no transfer and answer at once.
 */
#include "session/transfer_commands.hpp"

#include <optional>

#include "roots/roots.hpp"
#include "session/download.hpp"
#include "session/file_copy.hpp"
#include "session/shell_ops.hpp"
#include "session/upload.hpp"

namespace session {
namespace {

using json = nlohmann::json;

struct Parts {
    std::shared_ptr<VyrState> state;
    std::shared_ptr<roots::Roots> roots;
};

// The managed states a transfer needs; rejects the call when one is missing.
std::optional<Parts> parts(const std::shared_ptr<host::CommandCall>& c) {
    // An empty result means the call has already been rejected, so callers just return and must
    // not settle it again.
    Parts p{c->app.try_state<VyrState>(), c->app.try_state<roots::Roots>()};
    if (!p.state || !p.roots) {
        c->reject("server session state is not available");
        return std::nullopt;
    }
    return p;
}

LocalPath local_path(const roots::Roots& roots, const std::string& path) {
    return {roots::redirect_to_instance(roots, path), instance_path_text(roots, path)};
}

ProgressSink sink_of(const std::shared_ptr<host::CommandCall>& c, std::string_view key) {
    return [ch = c->channel(key)](std::string text) { return ch.send_text(std::move(text)); };
}

TransferEnv env_of(const std::shared_ptr<host::CommandCall>& c, VyrState& state) {
    return TransferEnv{state, c->app.runtime().blocking_pool().get_executor()};
}

// Runs a transfer to its end, keeping the state alive, then resolves with null.
void run_then_resolve(const std::shared_ptr<host::CommandCall>& c, std::shared_ptr<VyrState> state,
                      asio::awaitable<void> transfer) {
    // Captures nothing and takes everything by value: parameters live in the coroutine's frame,
    // while a lambda's captures would be gone once this function returns.
    auto task = [](std::shared_ptr<host::CommandCall> call, std::shared_ptr<VyrState> keep,
                   asio::awaitable<void> t) -> asio::awaitable<void> {
        // An asio awaitable starts only when awaited. This one yields no result, so the call
        // resolves with null after a failed transfer too; run_download(), for one, reports its
        // error as a tick.
        co_await std::move(t);
        (void)keep;
        call->resolve(json(nullptr));
    };
    c->app.runtime().co_spawn(task(c, std::move(state), std::move(transfer)));
}

}  // namespace

void cmd_vyr_upload(const std::shared_ptr<host::CommandCall>& c) {
    auto p = parts(c);
    if (!p) return;
    run_then_resolve(c, p->state, run_upload(env_of(c, *p->state), local_path(*p->roots, c->text("path")),
                                             sink_of(c, "onProgress")));
}

void cmd_vyr_upload_cancel(const std::shared_ptr<host::CommandCall>& c) {
    auto state = c->app.try_state<VyrState>();
    // Without the state the answer is false, not a rejection.
    c->resolve(json(state ? request_upload_cancel(*state) : false));
}

void cmd_vyr_download(const std::shared_ptr<host::CommandCall>& c) {
    auto p = parts(c);
    if (!p) return;
    std::optional<bool> fast;
    // A missing or non-boolean argument leaves fast empty instead of failing the call.
    if (auto it = c->args.find("fast"); it != c->args.end() && it->is_boolean()) fast = it->get<bool>();
    run_then_resolve(c, p->state, run_download(env_of(c, *p->state), local_path(*p->roots, c->text("path")), fast,
                                               sink_of(c, "onProgress")));
}

void cmd_vyr_copy_file(const std::shared_ptr<host::CommandCall>& c) {
    auto p = parts(c);
    if (!p) return;
    run_then_resolve(c, p->state, run_copy(env_of(c, *p->state), local_path(*p->roots, c->text("source")),
                                           c->text("fileName"), sink_of(c, "onProgress")));
}

void cmd_vyr_copy_busy(const std::shared_ptr<host::CommandCall>& c) { c->resolve(json(copy_busy().load())); }

}  // namespace session
