// Stand-ins for desktop programs (launchers, vlc, flatpak): shell scripts in a folder that append their
// arguments, one per line and a "--end--" line after them, to "<folder>/<name>.log", then sleep and exit as
// told.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fakes {

inline void recording_program(const std::filesystem::path& folder, const std::string& name, int exit_code = 0,
                              double sleep_s = 0, bool executable = true) {
    std::filesystem::create_directories(folder);
    auto path = folder / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>\"" << (folder / (name + ".log")).string()
                        << "\"\necho --end-- >>\"" << (folder / (name + ".log")).string() << "\"\n"
                        << (sleep_s > 0 ? "/bin/sleep " + std::to_string(sleep_s) + "\n" : "") << "exit " << exit_code << "\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// The recorded calls of a program, each as its argument list.
inline std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& folder, const std::string& name) {
    std::vector<std::vector<std::string>> calls(1);
    std::ifstream in(folder / (name + ".log"));
    for (std::string line; std::getline(in, line);) {
        if (line == "--end--") calls.emplace_back();
        else calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
}

}  // namespace fakes
