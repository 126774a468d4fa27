// Shell routines on the server session, shared by the shell commands, the upload, the file copy and the
// web-configurator tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "session/core/vyr_state.hpp"

#include "common/log_targets.hpp"

namespace session {

inline constexpr std::string_view kCommandsLogTarget = common::log_target::kVyrCommands;
inline constexpr std::string_view kGuardianProgram = "/quorvel/bin/quorvel_guardian";
inline constexpr std::string_view kLogicCheckCommand =
    "pgrep -x Sorvan >/dev/null && echo LOGIC_SORVAN; pgrep -f '[v]yrlogic[.]exe' >/dev/null && echo LOGIC_MONO; "
    "echo LOGIC_CHECKED";

// Which of the server's logic engines run.
struct LogicProcs {
    bool sorvan = false;
    bool mono = false;
    // "LogicProcs { sorvan: true, mono: false }"
    std::string debug_text() const;
    bool operator==(const LogicProcs&) const = default;
};

// One shell command with the default limit; the reply text unchanged, or the failure text.
asio::awaitable<Result<std::string>> shell_text(VyrState& state, std::string command);
// A supervisor command line (under a 60-s keepalive hold); the last reply text, or the first failure.
asio::awaitable<Result<std::string>> run_guardian(VyrState& state, std::string line);
// The shell commands a supervisor command line stands for (one or two).
std::vector<std::string> guardian_commands(std::string_view line);
// Which logic engines run; none on any failure (logged at debug level).
asio::awaitable<std::optional<LogicProcs>> logic_check(VyrState& state, std::uint64_t limit_secs);
// The logic check's output; none unless it ran to its end.
std::optional<LogicProcs> parse_logic_reply(std::string_view output);

}  // namespace session
