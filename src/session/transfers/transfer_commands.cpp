/*
 * Connects the page's transfer commands to the code that carries them out. Upload, download and
 * copy run as session tasks: each body maps its local path into the instance's folder, builds the
 * environment and the progress sink, and awaits the transfer. Cancelling and the busy query are
 * answered at once, without a task.
 */
#include "session/transfers/transfer_commands.hpp"

#include <optional>

#include "roots/roots.hpp"
#include "session/core/command_task.hpp"
#include "session/transfers/download.hpp"
#include "session/transfers/server_copy.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "session/transfers/instance_path.hpp"
#include "session/transfers/upload.hpp"

namespace session {
namespace {

using json = nlohmann::json;

// The local path in its two forms, mapped into this instance's folder.
std::optional<LocalPath> local_path(const host::CommandCall& c, std::string_view key) {
    // Without managed roots the path cannot be mapped, so nothing is returned and the bodies
    // answer with no_roots instead of using the page's path as it came.
    auto roots = c.app.try_state<roots::Roots>();
    if (!roots) return std::nullopt;
    const std::string& path = c.text(key);
    // The first form is the real path, for opening the file. The second went through a lossy
    // conversion and may no longer name it, so it suits messages only.
    return LocalPath{roots::redirect_to_instance(*roots, path), instance_path_text(*roots, path)};
}

ProgressSink sink_of(const host::CommandCall& c) {
    // The channel is captured by value, as the sink is used long after this function has returned.
    // The result of send_text tells the sender whether the text got through.
    return [ch = c.channel("onProgress")](std::string text) { return ch.send_text(std::move(text)); };
}

TransferEnv env_of(const host::CommandCall& c, VyrState& state) {
    return TransferEnv{state, c.app.runtime().blocking_pool().get_executor()};
}

detail::Answer no_roots() { return std::unexpected(std::string("state not managed")); }

asio::awaitable<detail::Answer> upload_body(const host::CommandCall& c, VyrState& state) {
    auto path = local_path(c, "path");
    if (!path) co_return no_roots();
    co_await run_upload(env_of(c, state), std::move(*path), sink_of(c));
    co_return json(nullptr);
}

asio::awaitable<detail::Answer> download_body(const host::CommandCall& c, VyrState& state) {
    auto path = local_path(c, "path");
    if (!path) co_return no_roots();
    std::optional<bool> fast;
    // Stays empty when "fast" is missing or not a boolean, such as 1 or "true", so run_download
    // can tell no choice from false.
    if (auto it = c.args.find("fast"); it != c.args.end() && it->is_boolean()) fast = it->get<bool>();
    co_await run_download(env_of(c, state), std::move(*path), fast, sink_of(c));
    co_return json(nullptr);
}

asio::awaitable<detail::Answer> copy_body(const host::CommandCall& c, VyrState& state) {
    auto source = local_path(c, "source");
    if (!source) co_return no_roots();
    // Only the source is mapped; fileName is the name on the server and is passed as given.
    // run_copy reports failures through the sink alone, so the command answers null even after
    // one.
    co_await run_copy(env_of(c, state), std::move(*source), c.text("fileName"), sink_of(c));
    co_return json(nullptr);
}

}  // namespace

void cmd_vyr_upload(const std::shared_ptr<host::CommandCall>& c) { detail::run_session_task(c, &upload_body); }
void cmd_vyr_download(const std::shared_ptr<host::CommandCall>& c) { detail::run_session_task(c, &download_body); }
void cmd_vyr_copy_file(const std::shared_ptr<host::CommandCall>& c) { detail::run_session_task(c, &copy_body); }

void cmd_vyr_upload_cancel(const std::shared_ptr<host::CommandCall>& c) {
    auto state = c->app.try_state<VyrState>();
    // Without a session state there is nothing to ask, and the answer is false.
    c->resolve(json(state ? request_upload_cancel() : false));
}

// Asks the same guard that run_copy takes its claim from.
void cmd_vyr_copy_busy(const std::shared_ptr<host::CommandCall>& c) { c->resolve(json(transfer_guard().copy_busy())); }

}  // namespace session
