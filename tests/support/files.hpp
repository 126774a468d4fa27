// Whole-file helpers for test fixtures (not the program's own readers, so a test never checks code with itself).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` to `p`, creating its parent folders.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A test's folder "<tag>-<pid>" in the temporary folder, removed when the test ends, also when one of its
// assertions returns early. Folders of the same tag left by a test process that was killed (its pid is
// gone) are removed first.
struct PidTempDir {
    explicit PidTempDir(const std::string& tag) {
        namespace fs = std::filesystem;
        const fs::path tmp = fs::temp_directory_path();
        const std::string prefix = tag + "-";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tmp, ec)) {
            std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            std::string digits = name.substr(prefix.size());
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
        }
        path = tmp / (prefix + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~PidTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    PidTempDir(const PidTempDir&) = delete;
    PidTempDir& operator=(const PidTempDir&) = delete;
    std::filesystem::path path;
};

}  // namespace test_support
