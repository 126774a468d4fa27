// Finding and starting other programs. Programs are always started by the absolute path found, never
// through a shell, and every child is reaped.
#pragma once

#include <sys/types.h>

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common {

// The absolute path of the executable regular file `name` in PATH (a name holding "/" is not searched).
// Empty and relative PATH entries are skipped: they would run whatever the current folder holds.
std::optional<std::string> find_program(std::string_view name);
// The same search over an explicit PATH text.
std::optional<std::string> find_program_in(std::string_view name, std::string_view path_list);

// Starts `path` with `args` (argv[1..]) and does not wait; a detached thread reaps the child.
// The error is the system's text of why it could not be started.
std::expected<pid_t, std::string> spawn_reaped(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args` and does not wait; a detached thread reaps the child and fulfils the future with
// its exit status (128 + signal when killed).
std::expected<std::future<int>, std::string> spawn_watched(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args` and waits for it; the result is its exit status (128 + signal when killed).
std::expected<int, std::string> run_wait(const std::string& path, const std::vector<std::string>& args);

// Raises this process's soft limit on open descriptors to its hard limit, so that many connections at once do
// not use them up; the soft limit in force afterwards, or the system's error.
std::expected<unsigned long, std::error_code> raise_descriptor_limit();

// Ends the process with `code` at once, after removing the temporary files of writers still running and
// flushing standard output and error. No static destructor or atexit handler runs: threads of the runtime,
// of GLib and of WebKit may still be at work and would meet destroyed objects.
[[noreturn]] void end_process(int code);

}  // namespace common
