// A private session bus (no service directories, so nothing is activated from the system) with a real
// gnome-keyring on it, unlocked with a password; the test process and its children talk to that bus.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class PrivateBus {
public:
    explicit PrivateBus(const std::string& tag) {
        dir_ = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        std::ofstream(dir_ / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        address_ = "unix:path=" + (dir_ / "bus").string();
        pids_.push_back(spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, ""));
        for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "home/data").c_str(), 1);
    }
    ~PrivateBus() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts a program found on PATH with `input` on its standard input; kept until the bus goes.
    pid_t start(const std::vector<std::string>& argv, const std::string& input = "") {
        pid_t pid = spawn(argv, input);
        pids_.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::erase(pids_, pid);
    }

    // Waits until `name` has an owner on the bus.
    bool wait_for_name(const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name})
                    .find("true") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs a program to its end; its standard output (the exit status in `status`).
    static std::string run(const std::vector<std::string>& argv, const std::string& input = "", int* status = nullptr) {
        gint out = -1;
        pid_t pid = launch(argv, input, &out);
        if (pid < 0) return "";
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(out);
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (status) *status = st;
        return text;
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    // Helpers end with the test process even when it dies on a failed assertion.
    static void die_with_parent(gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

    // Starts a program found on PATH, writes `input` to its standard input and closes it; with `out`, its
    // standard output comes back through a pipe.
    static pid_t launch(const std::vector<std::string>& argv, const std::string& input, gint* out) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        GPid pid;
        gint in = -1;
        if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), die_with_parent,
                                      nullptr, &pid, &in, out, nullptr, nullptr))
            return -1;
        if (!input.empty() && ::write(in, input.data(), input.size()) < 0) {}
        ::close(in);
        return pid;
    }
    static pid_t spawn(const std::vector<std::string>& argv, const std::string& input) {
        return launch(argv, input, nullptr);
    }

    std::filesystem::path dir_;
    std::string address_;
    std::vector<pid_t> pids_;
};

// The private bus with gnome-keyring serving secrets; its login collection unlocked (and the default).
class Keyring : public PrivateBus {
public:
    Keyring() : PrivateBus("qm-keyring") {
        start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "pw");
        ready_ = wait_for_name("org.freedesktop.secrets");
    }
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

}  // namespace test_support
