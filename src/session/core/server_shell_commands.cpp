// Shell, console and supervisor commands, the KNX gateway and the server's file commands.
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "session/core/command_task.hpp"
#include "session/core/command_ops.hpp"
#include "session/core/commands.hpp"
#include "session/core/param_ids.hpp"
#include "session/core/server_reply.hpp"
#include "session/core/server_shell_ops.hpp"

namespace session {

using namespace detail;
namespace log = common::log;

namespace {

constexpr std::string_view kKnxStart = "/home/quorvel/bin/knxd.sh start 15.15.250 15.15.251:2";
constexpr std::string_view kKnxStop = "/home/quorvel/bin/knxd.sh stop";
constexpr std::uint64_t kConsoleDefaultSecs = 600;
// Added to the shell's time limit so that the keepalive hold outlasts the wait: the default 600
// seconds give a hold limit of 630.
constexpr std::uint64_t kConsoleHoldExtraSecs = 30;
constexpr std::uint64_t kExecuteDefaultSecs = 30;

// A missing timeoutSecs and an explicit null both give none, which leaves the default to the
// caller: 30 seconds for execute, 600 for the console.
std::optional<std::uint64_t> timeout_secs(const host::CommandCall& c) {
    auto it = c.args.find("timeoutSecs");
    if (it == c.args.end() || it->is_null()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The nested braces make a JSON object with one member, "status", not an array.
nlohmann::json status_of(std::string_view reply) { return {{"status", reply_info(reply)}}; }

asio::awaitable<Answer> execute(const host::CommandCall& c, VyrState& state) {
    // The reply goes back as it came, an error reply included.
    std::string command = c.text("command");
    const std::uint64_t secs = timeout_secs(c).value_or(kExecuteDefaultSecs);
    auto r = co_await state.shell(std::move(command), secs);
    if (!r) co_return std::unexpected(r.error());
    co_return nlohmann::json(std::move(*r));
}

asio::awaitable<Answer> console(const host::CommandCall& c, VyrState& state) {
    std::string command = c.text("command");
    const std::optional<std::uint64_t> secs = timeout_secs(c);
    auto r = co_await run_console(state, std::move(command), secs);
    co_return r;
}

asio::awaitable<Answer> guardian(const host::CommandCall& c, VyrState& state) {
    const auto& line = c.text("command");
    // A copy is handed over because the original line is still needed for the warning if the run
    // fails.
    std::string arg = line;
    auto r = co_await run_guardian(state, std::move(arg));
    if (!r) {
        log::warn(kCommandsLogTarget, "VYRGuardian({}) failed: {}", common::debug_quote(line), r.error());
        co_return std::unexpected(r.error());
    }
    // A reply counts as success here even if its text reports an error; that text then becomes the
    // status.
    co_return status_of(*r);
}

// The direction is a template argument, so start and stop are two plain functions that
// run_session_task can take.
template <bool Start>
asio::awaitable<Answer> knx(const host::CommandCall&, VyrState& state) {
    auto r = co_await knx_gateway(state, Start);
    co_return r;
}

// One body serves the delete and create commands, which differ only in the id. The server's reply
// is returned whole, without looking for an error in it.
template <std::uint32_t Id>
asio::awaitable<Answer> file_command(const host::CommandCall& c, VyrState& state) {
    std::string path = c.text("path");
    auto r = co_await state.file_op(Id, std::move(path));
    if (!r) co_return std::unexpected(r.error());
    co_return nlohmann::json(std::move(*r));
}

}  // namespace

asio::awaitable<Answer> run_console(VyrState& state, std::string command, std::optional<std::uint64_t> timeout_secs) {
    const auto secs = timeout_secs.value_or(kConsoleDefaultSecs);
    // Saturating: a huge limit must not wrap to a tiny keepalive limit.
    const auto hold_secs = secs > UINT64_MAX - kConsoleHoldExtraSecs ? UINT64_MAX : secs + kConsoleHoldExtraSecs;
    // The hold needs a name: it has to live across the wait for the shell, and a discarded result
    // would be destroyed before the command was sent. It ends with the coroutine, on the error
    // path too.
    auto hold = state.hold_keepalive(seconds_limit(hold_secs));
    // The shell gets the plain limit, not the extended one, so its wait runs out before the hold's
    // limit does.
    auto r = co_await state.shell(std::move(command), secs);
    if (!r) co_return std::unexpected(r.error());
    co_return status_of(*r);
}

asio::awaitable<Answer> knx_gateway(VyrState& state, bool start) {
    std::string command(start ? kKnxStart : kKnxStop);
    // The sent line is a copy, as command is quoted in the log after the reply has come.
    std::string line = command;
    auto r = co_await shell_text(state, std::move(line));
    // Only a failure to get a reply becomes an error answer.
    if (!r) co_return std::unexpected(r.error());
    // The outcome stays null whatever the server says; a reported error is worth a line in the log.
    if (auto err = json_string_field(*r, "err"); err && *err != "0") {
        // Both fields are views into the reply, which r keeps alive until the function returns.
        // They are cut at the first quote and not unescaped, which is enough for a log line.
        auto info = json_string_field(*r, "info");
        log::warn(kCommandsLogTarget, "VYRKnxGateway({}): server error {}: {}", common::debug_quote(command), *err,
                  info ? *info : std::string_view("(no info)"));
    }
    co_return nlohmann::json(nullptr);
}

// The functions from here on are the entry points: each starts its coroutine through
// run_session_task and doesn't wait for the answer itself.
void vyr_execute(const CallPtr& c) { run_session_task(c, execute); }
void vyr_console(const CallPtr& c) { run_session_task(c, console); }
void vyr_guardian(const CallPtr& c) { run_session_task(c, guardian); }
void vyr_start_knx_gateway(const CallPtr& c) { run_session_task(c, knx<true>); }
void vyr_stop_knx_gateway(const CallPtr& c) { run_session_task(c, knx<false>); }
// The three file commands share file_command; the id chosen here is all that tells the server what
// to do with the path.
void vyr_delete_file(const CallPtr& c) { run_session_task(c, file_command<param::QueryFileDelete>); }
void vyr_delete_folder(const CallPtr& c) { run_session_task(c, file_command<param::QueryFolderDelete>); }
void vyr_create_folder(const CallPtr& c) { run_session_task(c, file_command<param::QueryFolderCreate>); }

}  // namespace session
