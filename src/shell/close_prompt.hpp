// Closing the main window: the web application says in advance whether and how to confirm it.
#pragma once

#include <optional>

#include "host/app.hpp"
#include "shell/command_args.hpp"

namespace shell {

// Nothing: close without asking. Not configured at start: ask with the default texts.
void set_close_prompt(std::optional<ClosePrompt> prompt);
// What a close request of "main" does now: the texts to ask with, or nothing to close at once.
std::optional<ClosePrompt> current_close_prompt();
// The handler of every window event; acts on close requests of "main" only. For the end-to-end tests,
// QM_TEST_CLOSE_DIALOG=yes|cancel logs the dialog's texts and answers it as soon as it shows.
void on_main_close_requested(host::Window& window, host::WindowEvent& event);
// Logs the request and ends the application with code 0; no prompt is consulted.
void exit_app(host::App& app);

}  // namespace shell
