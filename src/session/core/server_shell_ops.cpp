/*
 * Turns a supervisor command line into shell commands, runs them in order over VyrState, and reads
 * from the output of one check command which logic engines run. Failures come back as the error of
 * a Result or as an empty optional. Building the commands and parsing the check output need no
 * session, so both can be called on plain text.
 */
#include "session/core/server_shell_ops.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "session/core/server_reply.hpp"

namespace session {

namespace log = common::log;
constexpr auto T = kCommandsLogTarget;

std::string LogicProcs::debug_text() const {
    return fmt::format("LogicProcs {{ sorvan: {}, mono: {} }}", sorvan, mono);
}

asio::awaitable<Result<std::string>> shell_text(VyrState& state, std::string command) {
    auto r = co_await state.shell(std::move(command));
    co_return r;
}

// Text that starts with '-' is taken as arguments for the supervisor program; other text is run as
// it stands, and blank input gives one empty command. For "-a | b" the result is
// "/quorvel/bin/quorvel_guardian -a | b" followed by "b".
std::vector<std::string> guardian_commands(std::string_view line) {
    auto text = common::trim_unicode(line);
    if (text.empty()) return {""};
    if (!text.starts_with('-')) return {std::string(text)};
    std::vector<std::string> out{fmt::format("{} {}", kGuardianProgram, text)};
    if (auto bar = text.find('|'); bar != std::string_view::npos) {
        auto second = common::trim_unicode(text.substr(bar + 1));
        if (!second.empty()) out.emplace_back(second);
    }
    return out;
}

asio::awaitable<Result<std::string>> run_guardian(VyrState& state, std::string line) {
    // Lives until the coroutine returns, so it covers every command of the line; without a session
    // it is empty and holds nothing.
    auto hold = state.hold_keepalive(std::chrono::seconds(60));
    std::string last;
    for (auto& cmd : guardian_commands(line)) {
        log::info(T, "VYRGuardian({}) -> shell {}", common::debug_quote(line), common::debug_quote(cmd));
        std::string line_cmd = cmd;
        auto r = co_await shell_text(state, std::move(line_cmd));
        if (!r) co_return r;
        last = std::move(*r);
        log::info(T, "VYRGuardian: server reply {}", common::debug_quote(last));
    }
    co_return last;
}

// LOGIC_CHECKED is echoed last, so output without it was cut short and says nothing about the
// engines. Unknown lines are skipped.
std::optional<LogicProcs> parse_logic_reply(std::string_view output) {
    bool checked = false;
    LogicProcs p;
    std::string_view rest = output;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // On the last line nl is npos, and substr then takes all that remains.
        auto line = common::trim_unicode(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line == "LOGIC_CHECKED") checked = true;
        else if (line == "LOGIC_SORVAN") p.sorvan = true;
        else if (line == "LOGIC_MONO") p.mono = true;
    }
    if (!checked) return std::nullopt;
    return p;
}

asio::awaitable<std::optional<LogicProcs>> logic_check(VyrState& state, std::uint64_t limit_secs) {
    std::string command(kLogicCheckCommand);
    auto r = co_await state.shell(std::move(command), limit_secs);
    if (!r) {
        log::debug(T, "VYRUpload: logic check failed: {}", r.error());
        co_return std::nullopt;
    }
    std::optional<LogicProcs> procs;
    if (auto out = shell_output(*r)) procs = parse_logic_reply(*out);
    // Reached both when shell_output yields nothing and when the end marker is absent.
    if (!procs) log::debug(T, "VYRUpload: unexpected logic check reply {}", common::debug_quote(*r));
    co_return procs;
}

}  // namespace session
