// Server events on their way to a real page, as the program runs them: the session on the runtime's link
// thread, the host's event delivery, a web view under a private Xvfb, the fake server on loopback. While the
// server floods, the link thread stays free for commands, vyr_disconnect keeps its bound, and the page's own
// calls are answered in time, with every event delivered once and in order.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "session/core/session_fixture.hpp"
#include "support/files.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::scaled;

// Counts the flood's events (id 4242, values 0, 1, 2, ...) and the big ones (id 4343, their lengths), and
// calls the host all the while, keeping the slowest answer; reports once `want` events of each have come.
constexpr const char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
'use strict';
const QM = window.__QM__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const want = await QM.invoke('want', {});
  let next = 0, inOrder = true, big = 0, bigOk = true, slowest = 0, calls = 0;
  await QM.listen('vyr://parameter', (e) => {
    const p = e.payload;
    if (p.ParameterID === '4242') { if (p.value !== String(next)) inOrder = false; next++; }
    if (p.ParameterID === '4343') { big++; if (p.value.length !== want.bigLength) bigOk = false; }
  });
  await QM.invoke('ready', {});
  while (next < want.small || big < want.big) {
    const t0 = performance.now();
    await QM.invoke('ping', {});
    slowest = Math.max(slowest, performance.now() - t0);
    calls++;
    await sleep(5);
  }
  await QM.invoke('report', { small: next, inOrder, big, bigOk, slowest, calls });
})();
</script></body></html>)";

class OnePage final : public host::FileSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return std::string(kPage);
        return std::nullopt;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>&) const override {}
};

struct Flood {
    std::size_t small = 0;      // Int frames of id 4242, 0 .. small-1
    std::size_t big = 0;        // String frames of id 4343 the page waits for, each of big_length control bytes
    std::size_t big_length = 0;
    std::size_t big_sent = 0;   // how many the server sends: the rest come while the session is ended
};

struct Outcome {
    nlohmann::json report;
    std::chrono::milliseconds slowest_link_probe{0};
    std::chrono::milliseconds disconnect{0};
    bool timed_out = false;
};

kelvo_fake::Bytes flood_bytes(const Flood& f) {
    kelvo_fake::Bytes out;
    for (std::size_t i = 0; i < f.small; ++i) {
        auto frame = kelvo_fake::encode(1, 6, 4242, static_cast<std::uint32_t>(i));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

kelvo_fake::Bytes big_frame(std::size_t length) {
    kelvo_fake::Bytes text(length + 1, 0);
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<std::uint8_t>(1 + i % 31);
    return kelvo_fake::encode(1, 12, 4343, static_cast<std::uint32_t>(text.size()), text);
}

// Runs the page against a session fed `flood` by the fake server; probes the link thread every 20 ms while
// the flood lasts, then times vyr_disconnect's work while the server may still be sending.
Outcome run_flood(const Flood& flood) {
    Outcome out;
    test_support::PidTempDir tmp("qm-page-events");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.path.c_str(), 1);
    kelvo_fake::FakeServer fake;
    session::VyrState state(session_test::fast_timings());
    host::AppConfig config;
    config.assets = std::make_shared<OnePage>();
    host::App app(std::move(config));

    std::atomic<bool> ready{false}, flooding{false}, reported{false};
    std::atomic<long long> slowest_probe_ms{0};
    std::thread sender, prober;
    std::future<void> disconnected;
    Clock::time_point disconnect_start;

    app.on_command([&](host::Invocation&& inv) {
        if (inv.command == "want") {
            inv.responder.resolve({{"small", flood.small}, {"big", flood.big}, {"bigLength", flood.big_length}});
        } else if (inv.command == "ready") {
            ready = true;
            inv.responder.resolve(nullptr);
        } else if (inv.command == "ping") {
            inv.responder.resolve(nullptr);
        } else if (inv.command == "report") {
            out.report = inv.payload;
            reported = true;
            inv.responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    test_support::UiSteps steps(std::chrono::seconds(120));
    steps.steps = {
        [&] { return ready.load(); },
        [&] {
            auto config = session_test::fast_config(fake.port());
            config.event_budget = app.event_budget();
            session::Emitter emit = [&app](std::string_view name, nlohmann::json payload) {
                app.emit(name, std::move(payload));
            };
            app.runtime().co_spawn_on_link(state.connect(app.runtime().link().get_executor(), emit, config));
            return true;
        },
        [&] { return state.is_connected(); },
        [&] {
            flooding = true;
            sender = std::thread([&] {
                fake.send_mon(flood_bytes(flood));
                for (std::size_t i = 0; i < flood.big_sent; ++i) fake.send_mon(big_frame(flood.big_length));
            });
            // A command that needs no server, as the dispatcher starts one on the link thread.
            prober = std::thread([&] {
                while (flooding) {
                    auto ran = std::make_shared<std::promise<void>>();
                    auto sent = Clock::now();
                    asio::post(app.runtime().link(), [ran] { ran->set_value(); });
                    if (ran->get_future().wait_for(scaled(30s)) != std::future_status::ready) break;
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
                    slowest_probe_ms = std::max<long long>(slowest_probe_ms, ms);
                    std::this_thread::sleep_for(20ms);
                }
            });
            return true;
        },
        [&] { return reported.load(); },
        [&] {
            flooding = false;
            // The server goes on sending while the session is ended.
            disconnect_start = Clock::now();
            disconnected = asio::co_spawn(app.runtime().link(), state.disconnect(), asio::use_future);
            return true;
        },
        [&] { return disconnected.wait_for(0s) == std::future_status::ready; },
        [&] {
            out.disconnect = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - disconnect_start);
            return true;
        },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        host::WindowConfig wc;
        wc.label = "main";
        wc.url = "index.html";
        a.create_window(wc);
        steps.start(a);
        return {};
    });
    auto rc = app.run();
    EXPECT_TRUE(rc);
    flooding = false;
    out.timed_out = steps.timed_out;
    if (!steps.timed_out) out.slowest_link_probe = std::chrono::milliseconds(slowest_probe_ms.load());
    else out.slowest_link_probe = std::chrono::milliseconds::max();
    // The runtime stops with the application; the session's coroutines end with it.
    app.runtime().stop();
    if (sender.joinable()) sender.join();
    if (prober.joinable()) prober.join();
    return out;
}

}  // namespace

// Big String frames of control bytes (each escaped to four times its size in the page's script): the link
// thread only moves them on, so a command waits no longer than a frame takes to read.
TEST(PageEvents, BigControlByteFramesLeaveTheLinkThreadFree) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    const Outcome o = run_flood({.small = 0, .big = 3, .big_length = std::size_t{16} << 20, .big_sent = 8});
    ASSERT_FALSE(o.timed_out) << "the page did not get its events";
    EXPECT_GE(o.report.value("big", 0), 3);
    EXPECT_TRUE(o.report.value("bigOk", false));
    EXPECT_LT(o.slowest_link_probe, scaled(1000ms)) << "a command on the link thread waited";
    EXPECT_LT(o.disconnect, scaled(5000ms));
}

// A flood of small frames: the page gets them all, in order, a few scripts at a time, and its own calls
// are answered within a second all along.
TEST(PageEvents, AFloodOfSmallEventsLeavesThePageItsCalls) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    const Outcome o = run_flood({.small = 200000});
    ASSERT_FALSE(o.timed_out) << "the page did not get its events";
    EXPECT_EQ(o.report.value("small", 0), 200000);
    EXPECT_TRUE(o.report.value("inOrder", false));
    EXPECT_GT(o.report.value("calls", 0), 1);
    const double bound_ms = std::chrono::duration<double, std::milli>(scaled(1000ms)).count();
    EXPECT_LT(o.report.value("slowest", 1e9), bound_ms) << "a page call waited behind the events";
    EXPECT_LT(o.slowest_link_probe, scaled(1000ms));
}
