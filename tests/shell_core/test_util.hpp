// Small helpers of the shell tests: a temporary folder, file writing, log capture, forked children.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/log.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace testutil {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qm-shell-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return (path / rel).string(); }
    fs::path path;
};

inline void write_file(const std::string& path, const std::string& text) { test_support::put(path, text); }
inline std::string read_file(const std::string& path) { return test_support::slurp(path); }

using test_support::LogCapture;

// Runs `fn` in a forked child and returns what it returned. With `hold` the child stays alive (holding
// whatever it took, e.g. an instance lock) until the returned release function is called.
struct Child {
    std::string result;
    std::function<void()> release;
};
inline Child run_in_child(const std::function<std::string()>& fn, bool hold = false) {
    int out[2], gate[2];
    if (::pipe(out) != 0 || ::pipe(gate) != 0) return {"pipe failed", [] {}};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::close(gate[1]);
        std::string s = fn();
        (void)!::write(out[1], s.data(), s.size());
        ::close(out[1]);
        if (hold) {
            char c;
            (void)!::read(gate[0], &c, 1);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(gate[0]);
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int gate_fd = gate[1];
    auto release = [pid, gate_fd] {
        ::close(gate_fd);
        int st;
        ::waitpid(pid, &st, 0);
    };
    if (!hold) release();
    return {s, hold ? std::function<void()>(release) : [] {}};
}

}  // namespace testutil
