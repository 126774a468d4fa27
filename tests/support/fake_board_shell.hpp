// Makes a fake Vyr server answer every shell command by running it with /bin/sh, as the board would.
#pragma once

#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "board_shell.hpp"

namespace test_support {

// Installs a responder on the server that picks out string writes to the shell parameter, runs
// their text through run_sh and encodes the output as a JSON string response.
inline void answer_shell_with_sh(kelvo_fake::FakeServer& server) {
    constexpr std::uint32_t kShellParam = 1010024;
    constexpr std::uint8_t kWrite = 1, kResponse = 2, kString = 12;
    server.set_responder([](const kelvo_fake::Received& r) -> kelvo_fake::Bytes {
        if (r.scope != kWrite || r.param_id != kShellParam || r.kind != kString) return {};
        std::string command(r.payload.begin(), r.payload.end());
        // One trailing NUL is the string's terminator and not part of the command; a payload of
        // "ls\0" runs as "ls".
        if (!command.empty() && command.back() == '\0') command.pop_back();
        auto out = run_sh(command);
        // An err of "0" only says the shell could be started: run_sh drops the exit status, so the
        // command "false" also answers "0", with an empty info.
        std::string reply = out ? nlohmann::json{{"err", "0"}, {"info", *out}}.dump()
                                : nlohmann::json{{"err", "1"}, {"info", "sh failed"}}.dump();
        kelvo_fake::Bytes payload(reply.begin(), reply.end());
        // Added before the size is taken, so the encoded length counts the terminator.
        payload.push_back(0);
        return kelvo_fake::encode(kResponse, kString, kShellParam, static_cast<std::uint32_t>(payload.size()), payload);
    });
}

}  // namespace test_support
