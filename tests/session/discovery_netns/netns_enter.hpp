// Moves the calling binary into a private network namespace: it starts itself again under `unshare -rn`
// with loopback up and the multicast and broadcast routes on it, so probes never leave the machine. The
// benchmarking range 198.18.0.0/15 is local there too: servers on the registry's list, which never names
// loopback addresses, listen on it.
// Used by the discovery socket tests and benchmarks.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace netns {
namespace detail {

inline constexpr const char* kInsideVar = "QM_TEST_NETNS_INSIDE";
inline constexpr const char* kSetup =
    "set -e; ip link set lo up; ip link set lo multicast on; "
    "ip route add 224.0.0.0/4 dev lo src 127.0.0.1; ip route add 255.255.255.255/32 dev lo src 127.0.0.1; "
    "ip route add local 198.18.0.0/15 dev lo";

inline std::optional<std::string> find_tool(const std::string& name) {
    if (auto p = common::find_program(name)) return p;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        std::string p = dir + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// Starts this binary again inside a fresh namespace; returns only when that is not possible.
inline std::string reexec_in_namespace(int argc, char** argv) {
    auto unshare = find_tool("unshare");
    auto ip = find_tool("ip");
    if (!unshare || !ip) return "the programs unshare and ip (util-linux, iproute2) are not installed";
    auto trial = common::run_wait(*unshare, {"-rn", "/bin/sh", "-c", std::string(kSetup) + " 2>/dev/null"});
    if (!trial || *trial != 0) return "`unshare -rn` with loopback routes failed here (no user or network namespaces)";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "cannot find the test binary";
    self[n] = '\0';
    std::vector<std::string> args = {*unshare, "-rn", "/bin/sh", "-c", std::string(kSetup) + "; exec \"$0\" \"$@\"", self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    setenv(kInsideVar, "1", 1);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (ip->substr(0, ip->rfind('/')) + ":" + old_path).c_str(), 1);
    execv(unshare->c_str(), cargs.data());
    return "could not start unshare";
}

// Probes must never reach a real network: inside, loopback is the only interface.
inline bool only_loopback() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    while (std::getline(dev, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;   // the two heading lines
        ++interfaces;
        std::string name = line.substr(0, colon);
        if (name.substr(name.find_first_not_of(' ')) != "lo") return false;
    }
    return interfaces == 1;
}

}  // namespace detail

// Empty inside a private namespace; else (when the re-start could not be done) why not. Also clears proxy
// variables, which would take loopback requests elsewhere.
inline std::string enter_private_network(int argc, char** argv) {
    std::string reason;
    if (!std::getenv(detail::kInsideVar)) reason = detail::reexec_in_namespace(argc, argv);
    else if (!detail::only_loopback()) reason = "the network namespace has interfaces besides loopback";
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    return reason;
}

}  // namespace netns
