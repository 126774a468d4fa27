// Shared set-up of the blocking-call tests: a data root in a temp folder, an in-memory file source, log
// capture, and a helper that sends a call through the handler and parses the reply.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/calls/call_handler.hpp"
#include "bridge/calls/call_types.hpp"
#include "common/log.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "host/core/file_source.hpp"
#include "roots/roots.hpp"

namespace calls_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test_support::put;
using test_support::slurp;

// The web application's files in memory, keyed like the embedded table ("/index.html").
class MemFiles : public host::FileSource {
public:
    std::map<std::string, std::string> files;
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files.find(std::string(key));
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>& fn) const override {
        for (const auto& [k, v] : files) fn(k, v);
    }
};

using test_support::LogCapture;

// A data root D in a fresh temp folder: D/html, slot 0; the embedded files hold a start page.
class CallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-calls-XXXXXX";
        base = ::mkdtemp(tmpl);
        data = base + "/data";
        fs::create_directories(data + "/html");
        roots.app = base;
        roots.data = data;
        roots.html = data + "/html";
        roots.storage = data + "/config";
        roots.temp = "/tmp";
        roots.instance = data;
        roots.instance_index = 0;
        roots.html_on_disk = false;
        mem.files["/index.html"] = "<html>start</html>";
        ctx.roots = &roots;
        ctx.assets = &mem;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(base, fs::perms::owner_all, ec);
        fs::remove_all(base, ec);
    }
    // Makes this process slot `n` with its own instance folder.
    void use_slot(uint32_t n) {
        roots.instance_index = n;
        roots.instance = data + "/instances/" + std::to_string(n);
    }
    // Sends the call and returns the parsed reply body.
    json call(const json& body) { return json::parse(bridge::handle_call(body.dump(), ctx)); }
    json call_raw(std::string_view body) { return json::parse(bridge::handle_call(body, ctx)); }
    json ok(const json& body) {
        auto r = call(body);
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        return r.contains("value") ? r["value"] : json();
    }
    std::string err(const json& body) {
        auto r = call(body);
        EXPECT_EQ(r.value("ok", true), false) << r.dump();
        return r.value("error", "");
    }

    std::string base, data;
    roots::Roots roots;
    MemFiles mem;
    bridge::CallContext ctx;
};

}  // namespace calls_test
