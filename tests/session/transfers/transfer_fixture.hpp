// A session connected to the fake server with its transfer side, timings scaled down, on the program's
// runtime (link thread and blocking pool), a folder for local files and a capture of the progress messages.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvo/text.hpp"
#include "session/transfers/transfer_support.hpp"
#include "session/transfers/transfer_tick.hpp"
#include "session/core/session_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "transfer_peer.hpp"

namespace transfer_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using session_test::Runtime;

using kelvo_test::scaled;

// Limits scaled down, and scaled up again for slow runs: a test that waits for one of them reads its text
// through limit_text.
inline session::SessionTimings transfer_timings() {
    session::SessionTimings t = session_test::fast_timings();
    t.file_request = scaled(800ms);
    t.max_size_request = scaled(1000ms);
    t.commit_request = scaled(300ms);
    t.md5_retry_pause = 5ms;
    t.logic_poll = 10ms;
    t.logic_start_limits[0] = 40ms;
    t.logic_start_limits[1] = 60ms;
    t.logic_check_secs = 2;
    t.transfer_frame_wait = scaled(400ms);
    t.fast_shell_request = scaled(1000ms);
    t.fast_block_request = scaled(2000ms);
    return t;
}

// A limit as the program writes it in its messages ("800ms").
inline std::string limit_text(std::chrono::nanoseconds d) { return kelvo::duration_text(d); }

// The messages sent on one progress channel, as parsed JSON (key order kept). A sink may outlive its
// Messages (a transfer a failed assertion left running): it keeps what it writes to.
class Messages {
public:
    session::ProgressSink sink(bool open = true) {
        return [store = store_, open](std::string text) {
            std::lock_guard lk(store->mu);
            store->texts.push_back(std::move(text));
            return open;
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lk(store_->mu);
        return store_->texts;
    }
    std::vector<nlohmann::ordered_json> all() {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& t : texts()) out.push_back(nlohmann::ordered_json::parse(t));
        return out;
    }
    nlohmann::ordered_json last() {
        auto a = all();
        return a.empty() ? nlohmann::ordered_json() : a.back();
    }
    // The GetPercentage of every tick that is not the final one.
    std::vector<std::string> percents() {
        std::vector<std::string> out;
        for (const auto& m : all())
            if (m.value("IsEnd", "") == "false") out.push_back(m["GetPercentage"].get<std::string>());
        return out;
    }

private:
    struct Store {
        std::mutex mu;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

class TransferTest : public ::testing::Test {
protected:
    TransferTest() : state(transfer_timings()) {}

    void SetUp() override {
        char tmpl[] = "/tmp/qm-transfer-XXXXXX";
        dir = ::mkdtemp(tmpl);
        rt.run_void(state.connect(rt.io.get_executor(), events.emitter(), session_test::fast_config(fake.port())));
        ASSERT_TRUE(events.wait_connection("Connection Ready"));
    }
    // Transfers still running are waited for, then the session's end; only then do the runtime and the
    // blocking pool stop, before anything their tasks use goes (the members below are destroyed after).
    void TearDown() override {
        EXPECT_TRUE(rt.wait_idle()) << "a transfer was still running at the end of the test";
        rt.run_void(state.disconnect());
        stop();
        std::filesystem::remove_all(dir);
    }
    ~TransferTest() override { stop(); }
    void stop() { rt.stop(); }

    session::TransferEnv env() { return {state, blocking.get_executor()}; }
    session::LocalPath local(const std::string& name) { return {dir + "/" + name, dir + "/" + name}; }
    void put(const std::string& name, const std::string& bytes) { test_support::put(dir + "/" + name, bytes); }
    std::string slurp(const std::string& name) { return test_support::slurp(dir + "/" + name); }
    // Names in the folder (temporary files would show here).
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string pattern(std::size_t n, unsigned seed = 1) {
        std::string s(n, '\0');
        std::uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return s;
    }

    // Destroyed in reverse order: the runtime (and with it every coroutine frame and its blocking pool) goes
    // before the state, events and servers those coroutines use.
    test_support::LogCapture logs;
    kelvo_fake::FakeServer fake;
    transfer_peer::TransferPeer peer{fake};
    session_test::Events events;
    session::VyrState state;
    std::string dir;
    Runtime rt;
    asio::thread_pool& blocking = rt.blocking;   // the runtime's blocking pool, as the program uses it
};

}  // namespace transfer_test
