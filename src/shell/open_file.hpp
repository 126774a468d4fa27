// The start-up file: the first command-line argument naming an existing regular file, handed to the web
// application once.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

class OpenFileState {
public:
    explicit OpenFileState(std::optional<std::string> path = std::nullopt) : path_(std::move(path)) {}

    // From a command line (argv[0] is the program and is skipped) and the current folder.
    static OpenFileState from_args(std::span<const std::string> argv);
    // From this process's own command line (/proc/self/cmdline).
    static OpenFileState from_process();

    // Marks the state taken and moves the path out; later takes answer nothing.
    std::optional<std::string> take();
    bool taken() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
    bool taken_ = false;
};

// The rules of from_args as a pure function of the arguments (program name excluded) and the current
// folder: "file:" URLs become local paths (no host or localhost) or are skipped, other arguments starting
// with "-" are skipped, the rest are joined to `cwd`; the first that is a regular file (links followed)
// wins. The result keeps the path's bytes. Each argument tried before it that names no usable file is added
// to `skipped` (when given) as "<path or URL>: <why>"; options and empty arguments are not.
std::optional<std::string> find_startup_file(std::span<const std::string> args, std::string_view cwd,
                                             std::vector<std::string>* skipped = nullptr);

// The command take_startup_file: the path as a JSON string the first time, null afterwards.
nlohmann::json take_startup_file(OpenFileState& state);

}  // namespace shell
