// The session state and actor against the fake server on loopback: requests and their pairing, subscriptions,
// link losses, authentication failure, replaced sessions, keepalive holds, old links and a full client queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/byte_budget.hpp"
#include "kelvo/text.hpp"
#include "session/core/param_ids.hpp"
#include "session/core/session_detail.hpp"
#include "session/core/server_shell_ops.hpp"
#include "session_fixture.hpp"
#include "support/log_capture.hpp"

using namespace session;
using namespace session_test;
using kelvo::Scope;
using kelvo::Value;
using kelvo_fake::FakeServer;

namespace {

constexpr std::uint32_t kParam = 777;  // a plain parameter id: a frame nobody takes becomes an event

Bytes read_frame(std::uint32_t id, std::uint32_t tag = 0) { return frame_bytes(Scope::Read, id, Value::UInt{tag}); }

// A connected session on a fake server.
// The runtime is the last member, so its threads stop before the state and the recorder go.
struct Session {
    FakeServer fake;
    Events events;
    VyrState state;
    Runtime rt;
    explicit Session(FakeServer::Options opt = {}, SessionTimings t = fast_timings()) : fake(std::move(opt)), state(t) {}
    void connect(kelvo::ClientConfig cfg) { rt.run_void(state.connect(rt.io.get_executor(), events.emitter(), cfg)); }
    void connect_and_wait() {
        connect(fast_config(fake.port()));
        ASSERT_TRUE(events.wait_connection("Connection Ready"));
        ASSERT_TRUE(fake.wait_links(1));
    }
    Result<Value> request(std::uint32_t id, std::chrono::milliseconds limit, std::uint32_t tag = 0) {
        return rt.run(state.request(read_frame(id, tag), id, limit), limit + 5s);
    }
    ~Session() { rt.run_void(state.disconnect()); }
};

}  // namespace

TEST(Session, WithoutASessionEverythingFailsAtOnce) {
    VyrState state(fast_timings());
    Runtime rt;
    EXPECT_EQ(rt.run(state.send(read_frame(1))).error(), "not connected to an VYR server");
    EXPECT_EQ(rt.run(state.request(read_frame(1), 1, 10s)).error(), "not connected to an VYR server");
    EXPECT_EQ(rt.run(state.query(param::QuerySerial, Value::Byte{0})).error(), "not connected to an VYR server");
    EXPECT_EQ(rt.run(state.shell("ls")).error(), "not connected to an VYR server");
    EXPECT_EQ(rt.run(state.subscribe({1})).error(), "not connected to an VYR server");
    EXPECT_FALSE(state.hold_keepalive(60s));
    rt.run_void(state.disconnect());
    EXPECT_FALSE(state.is_connected());
}

TEST(Session, ConnectsReportsAndDisconnects) {
    test_support::LogCapture logs;
    Session s;
    s.connect(fast_config(s.fake.port()));
    EXPECT_EQ(s.state.board_host(), "127.0.0.1");
    ASSERT_TRUE(s.events.wait_connection("Connection Ready"));
    EXPECT_TRUE(s.state.is_connected());
    EXPECT_EQ(s.state.keepalive_limit_ms(), static_cast<std::uint64_t>(fast_config(0).keepalive_timeout.count()));
    s.rt.run_void(s.state.disconnect());
    EXPECT_FALSE(s.state.is_connected());
    // Returned once the session had ended: its last event is already out.
    EXPECT_EQ(s.events.connection_texts(), (std::vector<std::string>{"Connection Ready", "Connection State Disconnected"}));
    EXPECT_EQ(s.rt.run(s.state.send(read_frame(1))).error(), "not connected to an VYR server");
    // Neither the password nor its scrambled login payload reach the log.
    EXPECT_EQ(logs.all().find("pw-9d2c"), std::string::npos);
    EXPECT_FALSE(logs.all().empty());
}

TEST(Session, RequestsPairByIdAndOrder) {
    Session s;
    // Each read is answered with its tag as text; two ids interleave.
    s.fake.set_responder([](const kelvo_fake::Received& r) {
        if (r.param_id != kParam && r.param_id != kParam + 1) return Bytes{};
        return response_text(r.param_id, std::to_string(r.param_id) + ":" + std::to_string(r.inline_value));
    });
    s.connect_and_wait();
    std::vector<std::future<Result<Value>>> pending;
    for (std::uint32_t i = 0; i < 20; ++i) {
        auto id = kParam + (i % 2);
        pending.push_back(s.rt.start(s.state.request(read_frame(id, i), id, 3s)));
    }
    // Queued from different tasks, so the order on the wire is not the order above; every reply must still
    // reach the request that it answers.
    for (std::uint32_t i = 0; i < 20; ++i) {
        auto r = pending[i].get();
        ASSERT_TRUE(r) << r.error();
        auto id = kParam + (i % 2);
        EXPECT_EQ(value_text(*r), std::to_string(id) + ":" + std::to_string(i));
    }
    EXPECT_EQ(s.events.params(kParam).size() + s.events.params(kParam + 1).size(), 0u);
}

TEST(Session, TimedOutRequestLeavesItsEntryWhichEatsTheNextReply) {
    Session s;
    s.connect_and_wait();
    EXPECT_EQ(s.request(kParam, 150ms).error(), "timed out after 150ms");
    EXPECT_EQ(s.rt.run(s.state.request(read_frame(kParam), kParam, 0ns)).error(), "timed out after 0ns");
    // Two dead entries: the next two Responses are consumed without an event.
    s.fake.send_mon(response_int(kParam, 1));
    s.fake.send_mon(response_int(kParam, 2));
    auto live = s.rt.start(s.state.request(read_frame(kParam), kParam, 3s));
    std::this_thread::sleep_for(100ms);
    s.fake.send_mon(response_int(kParam, 3));
    auto r = live.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Value(Value::Int{3}));
    // A Response nobody waits for, and a Write of the same id, are events.
    s.fake.send_mon(response_int(kParam, 4));
    s.fake.send_mon(response_int(kParam, 5, 1));
    ASSERT_TRUE(s.events.wait_params(kParam, 2));
    auto p = s.events.params(kParam);
    EXPECT_EQ(p[0], (nlohmann::json{{"ParameterID", "777"}, {"value", "4"}, {"frameScope", "Response"}}));
    EXPECT_EQ(p[1], (nlohmann::json{{"ParameterID", "777"}, {"value", "5"}, {"frameScope", "Write"}}));
}

TEST(Session, QueriesShellAndFileOperationsReadTheirReplies) {
    Session s;
    s.fake.set_responder([](const kelvo_fake::Received& r) {
        switch (r.param_id) {
        case param::QuerySerial: return response_text(r.param_id, "SN-1");
        case param::QueryShell: {
            std::string cmd(r.payload.begin(), r.payload.end() - 1);
            if (cmd == "sleep") return Bytes{};   // never answered: its zero limit must be what ends it
            return response_text(r.param_id, R"({"err":"0","info":"ran: )" + cmd + "\"}");
        }
        case param::QueryFolderCreate: return response_text(r.param_id, R"({"err":"0","info":"made"})");
        case param::QueryServerVersion: return kelvo_fake::encode(2, 10, r.param_id, 0x3dcccccd);  // Float 0.1
        default: return Bytes{};
        }
    });
    s.connect_and_wait();
    EXPECT_EQ(s.rt.run(s.state.query(param::QuerySerial, Value::Byte{0})), "SN-1");
    EXPECT_EQ(s.rt.run(s.state.query(param::QueryServerVersion, Value::Byte{0})), "0.1");
    EXPECT_EQ(s.rt.run(s.state.shell("uname")), R"({"err":"0","info":"ran: uname"})");
    EXPECT_EQ(s.rt.run(shell_text(s.state, "id")), R"({"err":"0","info":"ran: id"})");
    EXPECT_EQ(s.rt.run(s.state.file_op(param::QueryFolderCreate, "/tmp/x")), "made");
    EXPECT_EQ(s.rt.run(s.state.shell("sleep", 0)).error(), "timed out after 0ns");
    auto frames = s.fake.wait_frames(0);
    bool seen_read = false;
    for (const auto& f : frames)
        if (f.param_id == param::QuerySerial) {
            seen_read = true;
            EXPECT_EQ(f.scope, 0);
            EXPECT_EQ(f.kind, 3);
        }
    EXPECT_TRUE(seen_read);
}

TEST(Session, GuardianRunsItsCommandsAndStopsAtTheFirstFailure) {
    Session s;
    std::atomic<int> shells{0};
    s.fake.set_responder([&](const kelvo_fake::Received& r) {
        if (r.param_id != param::QueryShell) return Bytes{};
        std::string cmd(r.payload.begin(), r.payload.end() - 1);
        ++shells;
        if (cmd.starts_with("pgrep")) return response_text(r.param_id, "{\"err\":\"0\",\"info\":\"LOGIC_MONO\nLOGIC_CHECKED\n\"}");
        return response_text(r.param_id, "{\"err\":\"0\",\"info\":\"" + cmd + "\"}");
    });
    s.connect_and_wait();
    auto r = s.rt.run(run_guardian(s.state, "-stop mono | kill 1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"err":"0","info":"kill 1"})");
    EXPECT_EQ(shells.load(), 2);
    EXPECT_EQ(s.state.keepalive_limit_ms(), 10000u);  // the hold has gone: back to the base
    EXPECT_EQ(s.rt.run(logic_check(s.state, 5)), (LogicProcs{false, true}));

    s.fake.set_responder([](const kelvo_fake::Received&) { return Bytes{}; });
    auto failed = s.rt.run(run_guardian(s.state, "-stop mono | kill 1"), 10s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "timed out after " + kelvo::duration_text(fast_timings().default_request));
    EXPECT_EQ(s.rt.run(logic_check(s.state, 0)), std::nullopt);
}

TEST(Session, SubscriptionsTakeTheirIdsFirst) {
    Session s;
    s.connect_and_wait();
    auto sub = s.rt.run(s.state.subscribe({kParam, kParam}));
    ASSERT_TRUE(sub);
    auto empty = s.rt.run(s.state.subscribe({}));
    ASSERT_TRUE(empty);
    auto waiting = s.rt.start(s.state.request(read_frame(kParam), kParam, 400ms));
    std::this_thread::sleep_for(100ms);
    s.fake.send_mon(response_int(kParam, 9));
    auto got = s.rt.run(sub->next_for(2s));
    ASSERT_EQ(got.status, FrameSubscription::Status::Frame);
    EXPECT_EQ(got.frame, response_int(kParam, 9));  // the whole frame
    EXPECT_EQ(waiting.get().error(), "timed out after 400ms");
    EXPECT_EQ(s.rt.run(empty->next_for(50ms)).status, FrameSubscription::Status::TimedOut);
    EXPECT_EQ(s.events.params(kParam).size(), 0u);

    // Dropped: the id goes back to requests (the timed-out one's entry eats the first) and events.
    { auto gone = std::move(*sub); }
    s.fake.send_mon(response_int(kParam, 10));
    s.fake.send_mon(response_int(kParam, 11));
    ASSERT_TRUE(s.events.wait_params(kParam, 1));
    EXPECT_EQ(s.events.params(kParam)[0]["value"], "11");

    // The link drops: the remaining subscription ends.
    s.fake.drop_link();
    EXPECT_EQ(s.rt.run(empty->next_for(3s)).status, FrameSubscription::Status::Ended);
}

TEST(Session, LostLinkFailsEveryWaiterAndTheSessionReconnects) {
    Session s;
    s.connect_and_wait();
    auto a = s.rt.start(s.state.request(read_frame(kParam), kParam, 5s));
    auto b = s.rt.start(s.state.request(read_frame(kParam + 1), kParam + 1, 5s));
    std::this_thread::sleep_for(100ms);
    s.fake.drop_link();
    EXPECT_EQ(a.get().error(), "disconnected: stream error");
    EXPECT_EQ(b.get().error(), "disconnected: stream error");
    ASSERT_TRUE(s.events.wait_connection("Connection State stream error"));
    ASSERT_TRUE(s.events.wait_connection("Connection Ready", 2));
    EXPECT_TRUE(s.state.is_connected());
}

TEST(Session, AuthenticationFailureEndsTheSessionWithoutDisconnectedText) {
    FakeServer::Options opt;
    opt.on_login = [](int, std::uint32_t) { return kelvo_fake::LoginScript::status(2); };
    test_support::LogCapture logs;
    Session s(opt);
    s.connect(fast_config(s.fake.port()));
    ASSERT_TRUE(s.events.wait_connection("Connection State Authentication Failed"));
    // The actor ends by itself: its queue closes.
    // A send queued before the queue closed succeeds: only a failed one has an error to read.
    auto send_outcome = [&] {
        auto r = s.rt.run(s.state.send(read_frame(1)));
        return r ? std::string("queued") : r.error();
    };
    for (int i = 0; i < 100 && send_outcome() != "VYR actor stopped"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(send_outcome(), "VYR actor stopped");
    EXPECT_EQ(s.rt.run(s.state.request(read_frame(1), 1, 1s)).error(), "VYR actor stopped");
    EXPECT_EQ(s.rt.run(s.state.subscribe({1})).error(), "VYR actor stopped");
    EXPECT_TRUE(s.state.hold_keepalive(1s));  // still counted on the dead session
    EXPECT_FALSE(s.state.is_connected());
    EXPECT_EQ(s.events.connection_texts(), (std::vector<std::string>{"Connection State Authentication Failed"}));
    EXPECT_EQ(logs.all().find("pw-9d2c"), std::string::npos);
}

TEST(Session, UnreachableHostIsReported) {
    Session s;
    auto cfg = fast_config(s.fake.port());
    cfg.port = 1;  // nothing listens there on loopback
    s.connect(cfg);
    ASSERT_TRUE(s.events.wait_connection("Can Not Reach The Host"));
    EXPECT_FALSE(s.state.is_connected());
}

TEST(Session, ReplacedSessionEndsFirstAndNeverTouchesTheNewFlag) {
    Session s;
    s.connect_and_wait();
    s.connect(fast_config(s.fake.port()));
    ASSERT_TRUE(s.events.wait_connection("Connection Ready", 2));
    EXPECT_EQ(s.events.connection_texts(),
              (std::vector<std::string>{"Connection Ready", "Connection State Disconnected", "Connection Ready"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(s.state.is_connected());
}

// Work bound to one session (the configurator's board requests) never reaches the session that replaces it,
// and whoever watches for session changes hears of each connect and disconnect.
TEST(Session, ShellOfOneSessionNeverReachesTheNext) {
    FakeServer other;
    Session s;
    const auto shell_answer = [](const kelvo_fake::Received& r) {
        return r.param_id == param::QueryShell ? response_text(r.param_id, R"({"err":"0","info":"ran"})") : Bytes{};
    };
    s.fake.set_responder(shell_answer);
    other.set_responder(shell_answer);
    std::atomic<int> changes{0};
    s.state.on_session_change([&] { ++changes; });
    EXPECT_EQ(s.state.session_id(), 0u);
    s.connect_and_wait();
    const std::uint64_t first = s.state.session_id();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_TRUE(s.rt.run(s.state.shell_of(first, "id")));
    s.connect(fast_config(other.port()));
    ASSERT_TRUE(other.wait_links(1));
    EXPECT_EQ(changes.load(), 2);
    const std::uint64_t second = s.state.session_id();
    EXPECT_NE(second, first);
    EXPECT_EQ(s.rt.run(s.state.shell_of(first, "id")).error(), "not connected to an VYR server");
    EXPECT_TRUE(s.rt.run(s.state.shell_of(second, "id")));
    // The fake records a frame just after it has answered it: wait for the record, then count.
    const auto shells_seen = [&] {
        size_t n = 0;
        for (const auto& f : other.wait_frames(0)) n += f.param_id == param::QueryShell;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + kelvo_test::scaled(2s);
    while (shells_seen() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(shells_seen(), 1u);
    s.rt.run_void(s.state.disconnect());
    EXPECT_EQ(changes.load(), 3);
    EXPECT_EQ(s.state.session_id(), 0u);
    EXPECT_EQ(s.rt.run(s.state.shell_of(second, "id")).error(), "not connected to an VYR server");
}

// A disconnect asked for while a replacing connect waits for the old session to end takes its turn after
// that connect: the session ends up disconnected, not with the new link left in place.
TEST(Session, DisconnectDuringAReplacingConnectWaitsForItsTurn) {
    Session s;
    s.connect_and_wait();
    auto replacing = s.rt.start(s.state.connect(s.rt.io.get_executor(), s.events.emitter(), fast_config(s.fake.port())));
    // The old session's farewell: the replacing connect holds the turn now.
    ASSERT_TRUE(s.events.wait_connection("Connection State Disconnected"));
    s.rt.run_void(s.state.disconnect());
    ASSERT_EQ(replacing.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    auto sent = s.rt.run(s.state.send(read_frame(1)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "not connected to an VYR server");
    EXPECT_FALSE(s.state.is_connected());
}

TEST(Session, ConnectedFlagBelongsToTheSessionInTheSlot) {
    detail::Slot slot;
    slot.conn = std::make_shared<detail::Connection>(detail::Connection{
        7, CommandSender({}, {}), nullptr, nullptr, {}});
    slot.set_connected_if_current(6, true);  // a replaced session
    EXPECT_FALSE(slot.connected.load());
    slot.set_connected_if_current(7, true);
    EXPECT_TRUE(slot.connected.load());
    slot.set_connected_if_current(6, false);
    EXPECT_TRUE(slot.connected.load());
    slot.conn.reset();
    slot.set_connected_if_current(7, true);
    EXPECT_TRUE(slot.connected.load());  // unchanged: only disconnect clears it then
}

TEST(Session, KeepaliveHoldsNestAndReleaseUnderOneLock) {
    Session s;
    s.connect_and_wait();
    {
        auto h60 = s.state.hold_keepalive(60s);
        EXPECT_EQ(s.state.keepalive_limit_ms(), 60000u);
        auto h180 = s.state.hold_keepalive(180s);
        EXPECT_EQ(s.state.keepalive_limit_ms(), 180000u);
        h180.reset();
        EXPECT_EQ(s.state.keepalive_limit_ms(), 180000u);
    }
    EXPECT_EQ(s.state.keepalive_limit_ms(), 10000u);
    {
        auto h180 = s.state.hold_keepalive(180s);
        auto h60 = s.state.hold_keepalive(60s);
        EXPECT_EQ(s.state.keepalive_limit_ms(), 180000u);
    }
    // Short holds taken and released on many threads while a long one stands: never below the long one.
    auto long_hold = s.state.hold_keepalive(180s);
    std::atomic<bool> low{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                auto h = s.state.hold_keepalive(10s);
                if (s.state.keepalive_limit_ms() < 180000u) low = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(low.load());
    EXPECT_EQ(s.state.keepalive_limit_ms(), 180000u);
    long_hold.reset();
    EXPECT_EQ(s.state.keepalive_limit_ms(), 10000u);
    // Saturating: a limit of any size never wraps.
    auto huge = s.state.hold_keepalive(seconds_limit(UINT64_MAX));
    EXPECT_GE(*s.state.keepalive_limit_ms(), 9223372036854u);
}

TEST(Session, LateFrameOfAnOldLinkAnswersNoRequest) {
    FakeServer::Options opt;
    opt.answer_heartbeats = false;
    Session s(opt);
    auto cfg = fast_config(s.fake.port());
    cfg.keepalive_timeout = 400ms;
    s.connect(cfg);
    ASSERT_TRUE(s.events.wait_connection("Connection State keepalive timeout"));
    s.fake.set_answer_heartbeats(true);
    ASSERT_TRUE(s.events.wait_connection("Connection Ready", 2));
    ASSERT_TRUE(s.fake.wait_links(2));
    auto live = s.rt.start(s.state.request(read_frame(kParam), kParam, 3s));
    std::this_thread::sleep_for(100ms);
    // The first link's monitor still delivers: its frame is an event, not the reply.
    s.fake.send_mon_on(0, response_int(kParam, 1));
    ASSERT_TRUE(s.events.wait_params(kParam, 1));
    s.fake.send_mon_on(1, response_int(kParam, 2));
    auto r = live.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Value(Value::Int{2}));
    EXPECT_EQ(s.events.params(kParam)[0]["value"], "1");
}

// A session whose server has stopped reading while a task keeps sending: socket buffers, the writer's queue
// and the client's queue fill up, and the actor's hand-over waits.
struct StalledSession : Session {
    std::future<void> flooding;
    StalledSession() : Session(no_recording()) {
        auto cfg = fast_config(fake.port());
        cfg.keepalive_timeout = 10000ms;
        connect(cfg);
        EXPECT_TRUE(events.wait_connection("Connection Ready"));
        EXPECT_TRUE(fake.wait_links(1));
        fake.set_stall_cmd(true);
        flooding = rt.start(flood(state));
        std::this_thread::sleep_for(400ms);
    }
    ~StalledSession() { fake.set_stall_cmd(false); }
    static FakeServer::Options no_recording() {
        FakeServer::Options opt;
        opt.record = false;
        return opt;
    }
    static asio::awaitable<void> flood(VyrState& st) {
        for (int i = 0; i < 400; ++i) {
            Bytes frame = frame_bytes(Scope::Write, 5, Value::Binary{std::vector<std::uint8_t>(64 * 1024, 1)});
            if (!co_await st.send(std::move(frame))) co_return;
        }
    }
};

TEST(Session, EventsKeepMovingWhileTheClientQueueIsFull) {
    StalledSession s;
    EXPECT_NE(s.flooding.wait_for(0s), std::future_status::ready);
    // Far more frames than the client's event queue holds: all of them must reach the page meanwhile.
    for (int i = 0; i < 1000; ++i) s.fake.send_mon(response_int(kParam, i, 1));
    ASSERT_TRUE(s.events.wait_params(kParam, 1000, 5s)) << s.events.params(kParam).size();
    auto p = s.events.params(kParam);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[static_cast<std::size_t>(i)]["value"], std::to_string(i));
    EXPECT_TRUE(s.state.is_connected());
    s.fake.set_stall_cmd(false);
    EXPECT_EQ(s.flooding.wait_for(kelvo_test::scaled(10s)), std::future_status::ready);
}

TEST(Session, DisconnectDuringAFullQueueDoesNotWait) {
    StalledSession s;
    s.rt.run_void(s.state.disconnect(), 1s);
    ASSERT_TRUE(s.events.wait_connection("Connection State Disconnected", 1, 3s));
    EXPECT_EQ(s.flooding.wait_for(kelvo_test::scaled(3s)), std::future_status::ready);
}

TEST(Session, ConnectResolvesBeforeTheLinkIsUp) {
    FakeServer::Options opt;
    opt.on_login = [](int n, std::uint32_t) {
        auto s = kelvo_fake::LoginScript::accept(static_cast<std::uint32_t>(100 + n));
        s.delay = 250ms;
        return s;
    };
    Session s(opt);
    auto cfg = fast_config(s.fake.port());
    cfg.auth_response_timeout = 2000ms;
    cfg.auth_preamble_timeout = 2000ms;
    s.connect(cfg);
    EXPECT_FALSE(s.state.is_connected());
    EXPECT_TRUE(s.events.connection_texts().empty());
    ASSERT_TRUE(s.events.wait_connection("Connection Ready"));
    EXPECT_TRUE(s.state.is_connected());
}

namespace {

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(Session, UndeliveredEventsAreHeldToTheirByteBudget) {
    // A page that has not run its events yet: each one stays charged (as the host charges its script) until
    // the page is done. 48 values of 2 MiB against an 8 MiB budget: the monitor socket waits, memory and the
    // count of undelivered events stay bounded, and every value arrives, in order, once the page catches up.
    constexpr std::size_t kValue = 2 << 20, kValues = 48, kLimit = 8 << 20;
    auto budget = std::make_shared<common::ByteBudget>(kLimit);
    FakeServer fake;
    VyrState state{fast_timings()};
    std::mutex m;
    std::condition_variable cv;
    std::vector<common::ByteBudget::Charge> held;
    std::vector<std::string> values;
    Runtime rt;
    Emitter page = [&](std::string_view name, const nlohmann::json& p) {
        if (name != "vyr://parameter" || p["ParameterID"] != "4242") return;
        const auto& v = p["value"].get_ref<const std::string&>();
        std::lock_guard lock(m);
        held.push_back(common::ByteBudget::charge(budget, v.size()));
        values.push_back(v.substr(0, 1));
        cv.notify_all();
    };
    auto cfg = fast_config(fake.port());
    cfg.event_budget = budget;
    const std::size_t before = resident_bytes();
    rt.run_void(state.connect(rt.io.get_executor(), page, cfg));
    ASSERT_TRUE(fake.wait_links(1));
    std::thread server([&] {
        for (std::size_t i = 0; i < kValues; ++i)
            fake.send_mon(frame_bytes(Scope::Write, 4242, Value::String{std::string(kValue, char('a' + i % 26))}));
    });
    const std::size_t bound = kLimit / kValue + 2;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kelvo_test::scaled(5s), [&] { return values.size() >= kLimit / kValue; }));
    }
    std::this_thread::sleep_for(300ms);  // time the reader would take to read on, were it not held
    {
        std::lock_guard lock(m);
        EXPECT_LE(values.size(), bound);
    }
    EXPECT_LE(budget->peak(), kLimit + 3 * kValue);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed blocks resident for a while (its quarantine): resident memory means
    // something only without it. The budget's peak above holds either way.
    EXPECT_LT(resident_bytes(), before + 48 * kValue / 2);
#else
    (void)before;
#endif
    // The page catches up.
    for (;;) {
        std::unique_lock lock(m);
        held.clear();
        if (values.size() == kValues) break;
        const auto seen = values.size();
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return values.size() > seen; })) << seen;
    }
    server.join();
    for (std::size_t i = 0; i < kValues; ++i) ASSERT_EQ(values[i], std::string(1, char('a' + i % 26))) << i;
    EXPECT_LE(budget->peak(), kLimit + 3 * kValue);
    EXPECT_TRUE(state.is_connected());
    rt.run_void(state.disconnect());
}
