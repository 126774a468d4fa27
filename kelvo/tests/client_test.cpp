// The client against the fake server: links, frames both ways, resynchronisation, reconnection, keepalive
// and shutdown in every state.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "client_harness.hpp"
#include "fake_server.hpp"
#include "kelvo/client.hpp"
#include "kelvo/text.hpp"

using namespace kelvo;
using namespace kelvo_test;
using kelvo_fake::Bytes;
using kelvo_fake::FakeServer;
using kelvo_fake::LoginScript;
using Type = KelvoEvent::Type;

namespace {

Bytes frame_bytes(Scope scope, std::uint32_t id, Value v) {
    Frame f = Frame::make(scope);
    f.set_param_id(id);
    return std::move(f).with_value(std::move(v)).into_bytes();
}

// A listening socket on loopback that never accepts; with `fill` its queue is full, so connecting hangs.
struct DeafListener {
    int fd = -1;
    int filler = -1;
    std::uint16_t port = 0;
    explicit DeafListener(bool fill) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (fill) {
            filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~DeafListener() {
        if (filler >= 0) ::close(filler);
        ::close(fd);
    }
};

std::uint16_t closed_port() {
    DeafListener l(false);
    return l.port;  // closed again when l goes
}

void expect_state(EventPump& pump, Type type, const std::string& reason = {},
                  std::chrono::milliseconds timeout = 3s) {
    auto e = pump.next_state(timeout);
    ASSERT_TRUE(e) << "no event";
    EXPECT_EQ(e->type, type) << e->reason;
    if (!reason.empty()) {
        EXPECT_EQ(e->reason, reason);
    }
}

}  // namespace

TEST(Client, LinksAndCarriesFramesBothWays) {
    LogCapture logs;
    Runtime rt;
    FakeServer fake;
    auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));

    // Frames from the owner reach CMD whole and in order, after the relation frame.
    for (int i = 0; i < 3; ++i) {
        auto r = rt.run(client.send(frame_bytes(Scope::Write, 1010033, Value::String{"v" + std::to_string(i)})));
        ASSERT_TRUE(r && *r);
    }
    auto frames = fake.wait_frames(4);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].param_id, kParamRelation);
    EXPECT_EQ(frames[0].kind, 9);
    EXPECT_EQ(frames[0].scope, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[1 + i].param_id, 1010033u);
        EXPECT_EQ(frames[1 + i].payload, (Bytes{'v', static_cast<std::uint8_t>('0' + i), 0}));
    }

    // What the server writes on CMD is drained, never delivered; what it writes on MON is.
    fake.send_cmd(kelvo_fake::encode(2, 6, 42, 1));
    fake.send_mon(kelvo_fake::encode(2, 6, 43, 7));
    auto e = pump.next(2s);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type, Type::Frame);
    EXPECT_EQ(e->frame->param_id(), 43u);
    EXPECT_EQ(e->frame->value(), Value(Value::Int{7}));
    // The CMD socket is drained by a task of its own: wait for it before ending the client.
    for (int i = 0; i < 200 && !logs.contains("[Kelvo][CMD] Drained frame:"); ++i) std::this_thread::sleep_for(10ms);

    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    EXPECT_TRUE(logs.contains("[Kelvo] Connected!"));
    EXPECT_TRUE(logs.contains("[Kelvo] Relation frame sent on CMD (monitor UID = 101)"));
    EXPECT_TRUE(logs.contains("[Kelvo][CMD] Drained frame: [Small][scope=Response][kind=Int][param_id=0x0002A]"));
    EXPECT_FALSE(logs.contains("s3cret"));

    // After the end, sending fails with the supervisor's text.
    auto late = rt.run(client.send(frame_bytes(Scope::Read, 1, Value::Unknown{})));
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().to_text(), "Disconnected: actor shut down");
}

TEST(Client, MonitorStreamPaddingSplitAndLargeFrames) {
    LogCapture logs;
    Runtime rt;
    FakeServer fake;
    // Only a whole header is a sign of life: the large frames here must arrive within the keepalive, also
    // on a slow (sanitized) build, so it is not the short one of the other tests.
    auto cfg = fast_config(fake.port());
    cfg.keepalive_timeout = scaled(5000ms);
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));

    auto str = [](std::uint32_t id, const std::string& s) {
        return frame_bytes(Scope::Response, id, Value::String{s});
    };
    // Three zero bytes in front of a header are skipped.
    fake.send_mon(kelvo_fake::concat({Bytes(3, 0), str(1, "ab")}));
    // A frame split over many writes.
    std::string long_text(300, 'x');
    fake.send_mon(str(2, long_text), 1, 0ms);
    fake.send_mon(str(3, "paced"), 2, 1ms);
    // A Big frame of length 0 and a 1 MiB Binary frame.
    fake.send_mon(kelvo_fake::encode(2, 13, 4, 0));
    Bytes mib(1 << 20);
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<std::uint8_t>(i % 251);
    fake.send_mon(kelvo_fake::binary(2, 5, mib), 64 * 1024);

    std::vector<KelvoEvent> got;
    for (int i = 0; i < 5; ++i) {
        auto e = pump.next(3s);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type, Type::Frame);
        // Kept for the checks below: a consumer that keeps frames gives back their queue charge, or the
        // client stops reading once the kept frames pass its queue bound.
        e->queued.release();
        got.push_back(std::move(*e));
    }
    EXPECT_EQ(got[0].frame->value(), Value(Value::String{"ab"}));
    EXPECT_EQ(got[1].frame->value(), Value(Value::String{long_text}));
    EXPECT_EQ(got[2].frame->value(), Value(Value::String{"paced"}));
    EXPECT_EQ(got[3].frame->value(), Value(Value::Binary{}));
    EXPECT_EQ(got[4].frame->param_id(), 5u);
    EXPECT_EQ(got[4].frame->value(), Value(Value::Binary{{mib.begin(), mib.end()}}));
    EXPECT_TRUE(logs.contains("[Kelvo][MON] skipped 3 padding byte(s) before a frame"));

    // Seventeen zero bytes: the stream cannot be trusted; the link is rebuilt.
    fake.send_mon(kelvo_fake::concat({Bytes(17, 0), str(6, "lost")}));
    expect_state(pump, Type::Disconnected, "stream error");
    expect_state(pump, Type::Connected);
    EXPECT_TRUE(logs.contains("[Kelvo][MON] Invalid checksum - raw header: [00, C2, 60, 00, 00, 05, 00, 00, 00]"));
    EXPECT_TRUE(logs.contains("[Kelvo] Monitor read task exited, reconnecting..."));

    // A header announcing more than the ceiling is refused before anything is allocated.
    ASSERT_TRUE(fake.wait_links(2));
    fake.send_mon(kelvo_fake::encode(2, 13, 7, 0xFFFFFFF0u));
    expect_state(pump, Type::Disconnected, "stream error");
    expect_state(pump, Type::Connected);
    EXPECT_TRUE(logs.contains("[Kelvo][MON] Frame too large"));
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    if (HasFailure()) std::cerr << logs.all();
}

TEST(Client, DroppedLinkIsRebuiltAndQueuedFramesFollowTheLogin) {
    LogCapture logs;
    Runtime rt;
    FakeServer fake;
    auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));
    ASSERT_EQ(fake.wait_frames(1).size(), 1u);

    fake.drop_link();
    expect_state(pump, Type::Disconnected, "stream error");
    // Sent while the link is down: written after the next login and relation frame, in order.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run(client.send(frame_bytes(Scope::Write, 700 + i, Value::Int{i}))));
    expect_state(pump, Type::Connected);
    auto frames = fake.wait_frames(5);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].param_id, kParamRelation);
    EXPECT_EQ(frames[1].inline_value, 103u);  // the second link's monitor UID
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[2 + i].param_id, 700u + i);
    EXPECT_TRUE(logs.contains("Read error (header): early eof"));
    EXPECT_TRUE(logs.contains("[Kelvo] Disconnected, reconnecting in 2.5 s\u2026"));
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Client, RefusedConnectionsAreRetried) {
    LogCapture logs;
    Runtime rt;
    auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(closed_port()));
    EventPump pump(rt, client);
    for (int i = 0; i < 2; ++i)
        expect_state(pump, Type::Disconnected, "I/O error: Connection refused (os error 111)");
    EXPECT_TRUE(logs.contains("[Kelvo] Connection failed: I/O error: Connection refused (os error 111)"));
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Client, ConnectAttemptGivesUp) {
    DeafListener deaf(true);
    Runtime rt;
    auto cfg = fast_config(deaf.port);
    cfg.connect_timeout = 300ms;
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    auto e = pump.next_state(3s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, Type::Disconnected);
    // The backlog is full, so either the attempt times out or the peer stalls the login.
    EXPECT_TRUE(e->reason == "I/O error: Connection timed out (os error 110)" ||
                e->reason == "Disconnected: timeout waiting for auth preamble")
        << e->reason;
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Client, KeepaliveTimeoutRebuildsTheLink) {
    LogCapture logs("info,kelvo_client=trace");
    Runtime rt;
    FakeServer::Options opt;
    opt.answer_heartbeats = false;
    FakeServer fake(opt);
    auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    expect_state(pump, Type::Disconnected, "keepalive timeout", 2s);
    expect_state(pump, Type::Disconnected, "stream error");
    expect_state(pump, Type::Connected);
    // Heartbeat queries went out on CMD while the link was idle.
    EXPECT_GE(fake.heartbeats_received(), 2u);
    auto frames = fake.wait_frames(3);
    bool seen = false;
    for (const auto& f : frames)
        if (f.param_id == kParamHeartbeat) {
            seen = true;
            EXPECT_EQ(f.scope, 0);
            EXPECT_EQ(f.kind, 3);
            EXPECT_EQ(f.inline_value, 0u);
        }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(logs.contains("[Kelvo] Keepalive timeout ("));
    EXPECT_TRUE(logs.contains(" > " + kelvo::duration_text(fast_config(0).keepalive_timeout) + "), triggering reconnect"));
    EXPECT_TRUE(logs.contains("[Kelvo] Sending heartbeat timestamp query"));
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

// Only a whole header is a sign of life: a peer that sends a frame's bytes one at a time, each well within
// the limit, yet never finishes a header, or a header and then its payload at that pace, is a dead link
// all the same, and the link is rebuilt.
TEST(Client, TrickledBytesAreNoSignOfLife) {
    struct Case {
        const char* name;
        std::size_t whole;  // bytes sent at once before the trickle
    };
    for (const Case& k : {Case{"header, then the payload a byte at a time", 9}, Case{"the header a byte at a time", 0}}) {
        SCOPED_TRACE(k.name);
        Runtime rt;
        FakeServer::Options opt;
        opt.answer_heartbeats = false;
        FakeServer fake(opt);
        auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));  // limit 400 ms
        EventPump pump(rt, client);
        expect_state(pump, Type::Connected);
        ASSERT_TRUE(fake.wait_links(1));
        const Bytes frame = kelvo_fake::binary(2, 1010033, Bytes(64, 7));
        fake.send_mon_on(0, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k.whole)));
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (std::size_t i = k.whole; i < frame.size() && !stop; ++i) {
                std::this_thread::sleep_for(scaled(100ms));
                fake.send_mon_on(0, Bytes{frame[i]});
            }
        });
        // The whole frame would take 7 s to arrive.
        expect_state(pump, Type::Disconnected, "keepalive timeout", 2s);
        stop = true;
        trickle.join();
        expect_state(pump, Type::Disconnected);
        expect_state(pump, Type::Connected);
        EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    }
}

TEST(Client, AnsweredHeartbeatsAndARaisedLimitKeepTheLinkUp) {
    Runtime rt;
    FakeServer fake;  // answers heartbeats on MON
    auto cfg = fast_config(fake.port());
    cfg.keepalive_timeout = scaled(800ms);
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    // Answered: well past the limit and no disconnection.
    EXPECT_FALSE(pump.next_state(1500ms));
    EXPECT_GE(fake.heartbeats_received(), 3u);

    // Unanswered but with the limit raised by the owner: still up, heartbeats go on.
    fake.set_answer_heartbeats(false);
    client.keepalive_ms()->store(60000);
    auto before = fake.heartbeats_received();
    EXPECT_FALSE(pump.next_state(1500ms));
    EXPECT_GE(fake.heartbeats_received(), before + 5);
    // Restored: the time-out follows at the next tick.
    client.keepalive_ms()->store(static_cast<std::uint64_t>(scaled(400ms).count()));
    expect_state(pump, Type::Disconnected, "keepalive timeout", 1s);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Client, DeadLinkIsRebuiltWhileFramesWaitForTheWriteQueue) {
    Runtime rt;
    FakeServer::Options opt;
    opt.answer_heartbeats = false;
    opt.record = false;
    FakeServer fake(opt);
    auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));
    // The server stops reading CMD and the owner keeps sending: socket buffers and write queue fill up, and
    // the supervisor waits for room while the link goes idle.
    fake.set_stall_cmd(true);
    auto sender = [](KelvoClient& c) -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < 200; ++i) {
            Bytes frame = frame_bytes(Scope::Write, 1010033, Value::Binary{std::vector<std::uint8_t>(256 * 1024, 7)});
            auto r = co_await c.send(std::move(frame));
            if (!r) co_return;
        }
    };
    asio::co_spawn(rt.io, sender(client), asio::detached);
    expect_state(pump, Type::Disconnected, "keepalive timeout", 3s);
    expect_state(pump, Type::Disconnected, "stream error", 2s);
    expect_state(pump, Type::Connected);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    fake.set_stall_cmd(false);
}

TEST(Client, BusyLinkSendsNoHeartbeat) {
    Runtime rt;
    FakeServer fake;
    auto cfg = fast_config(fake.port());
    cfg.heartbeat_interval = 400ms;
    cfg.keepalive_timeout = 2000ms;
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));
    for (int i = 0; i < 40; ++i) {
        fake.send_mon(kelvo_fake::encode(2, 6, 9, static_cast<std::uint32_t>(i)));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(fake.heartbeats_received(), 0u);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Client, FullEventQueueDelaysButLosesNothing) {
    Runtime rt;
    FakeServer fake;
    auto cfg = fast_config(fake.port());
    cfg.event_capacity = 4;
    cfg.keepalive_timeout = 5000ms;
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    auto first = rt.run(client.next_event());
    ASSERT_TRUE(first && *first);
    ASSERT_EQ((*first)->type, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));
    fake.set_answer_heartbeats(false);
    for (std::uint32_t i = 0; i < 200; ++i) fake.send_mon(kelvo_fake::encode(2, 7, 11, i));
    std::this_thread::sleep_for(200ms);  // the reader stalls on the full queue meanwhile
    for (std::uint32_t i = 0; i < 200; ++i) {
        auto e = rt.run(client.next_event());
        ASSERT_TRUE(e && *e);
        ASSERT_EQ((*e)->type, Type::Frame);
        EXPECT_EQ((*e)->frame->value(), Value(Value::UInt{i}));
    }
    EventPump pump(rt, client);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Client, UnconsumedFramesAreHeldToTheEventBudgetAndTheQueueBound) {
    // 40 frames of 256 KiB against a 1 MiB bound, the shared event budget or the client's own queue bound:
    // the monitor socket is not read while the events taken in are not consumed (the rest waits in the
    // server's socket), the link stays up meanwhile, and nothing is lost once they are.
    constexpr std::size_t kFrame = 256 * 1024, kFrames = 40, kLimit = 1 << 20;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "event budget" : "queue bound");
        Runtime rt;
        FakeServer fake;
        auto cfg = fast_config(fake.port());
        if (shared) {
            cfg.event_budget = std::make_shared<common::ByteBudget>(kLimit);
            cfg.queue_bytes = 64 * kLimit;
        } else {
            cfg.queue_bytes = kLimit;
        }
        auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
        EventPump pump(rt, client);
        expect_state(pump, Type::Connected);
        ASSERT_TRUE(fake.wait_links(1));
        fake.set_answer_heartbeats(false);
        std::thread server([&] {
            for (std::size_t i = 0; i < kFrames; ++i)
                fake.send_mon(frame_bytes(Scope::Write, 4242, Value::String{std::string(kFrame, char('a' + i % 26))}));
        });
        const std::size_t held = kLimit / kFrame + 1;
        ASSERT_TRUE(pump.wait_queued(held - 1));
        // Longer than the keepalive limit (400 ms): the pause is not taken for a dead link.
        std::this_thread::sleep_for(600ms);
        EXPECT_LE(pump.queued(), held);
        if (shared) {
            EXPECT_LE(cfg.event_budget->peak(), kLimit + kFrame + 64);
        }
        for (std::size_t i = 0; i < kFrames; ++i) {
            auto e = pump.next();
            ASSERT_TRUE(e) << i;
            ASSERT_EQ(e->type, Type::Frame) << e->reason;
            if (e->frame->param_id() != 4242) {  // a heartbeat's answer from before they were turned off
                --i;
                continue;
            }
            const auto v = e->frame->value();
            ASSERT_EQ(v, Value(Value::String{std::string(kFrame, char('a' + i % 26))})) << i;
        }
        server.join();
        if (shared) {
            EXPECT_LE(cfg.event_budget->peak(), kLimit + kFrame + 64);
            EXPECT_EQ(cfg.event_budget->used(), 0u);
        }
        EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    }
}

TEST(Client, ShutdownEndsInBoundedTimeInEveryState) {
    struct Case {
        const char* name;
        std::function<void(ClientConfig&)> tune;
        std::function<LoginScript(int)> login;  // null: no server at all
        bool deaf;
        bool drain_events;
    };
    LoginScript silent;
    silent.silent = true;
    const std::vector<Case> cases = {
        {"waiting to retry", [](ClientConfig& c) { c.retry_delay = 60s; }, nullptr, false, true},
        {"connecting", [](ClientConfig& c) { c.connect_timeout = 60s; }, nullptr, true, true},
        {"logging in", [](ClientConfig& c) { c.auth_preamble_timeout = 60s; },
         [silent](int) { return silent; }, false, true},
        {"connected", [](ClientConfig&) {}, [](int n) { return LoginScript::accept(100 + n); }, false, true},
        {"connected, owner not taking events",
         [](ClientConfig& c) {
             c.event_capacity = 1;
             c.heartbeat_interval = 10ms;
             c.keepalive_timeout = 20ms;
         },
         [](int n) { return LoginScript::accept(100 + n); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        std::optional<FakeServer> fake;
        std::optional<DeafListener> deaf;
        std::uint16_t port;
        if (c.login) {
            FakeServer::Options opt;
            opt.on_login = [&c](int n, std::uint32_t) { return c.login(n); };
            fake.emplace(opt);
            port = fake->port();
        } else if (c.deaf) {
            deaf.emplace(true);
            port = deaf->port;
        } else {
            port = closed_port();
        }
        auto cfg = fast_config(port);
        c.tune(cfg);
        auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
        std::optional<EventPump> pump;
        if (c.drain_events) pump.emplace(rt, client);
        std::this_thread::sleep_for(300ms);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(rt.run_void(client.shutdown(), 2s));
        if (!pump) pump.emplace(rt, client);
        EXPECT_TRUE(pump->wait_end(2s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
}

TEST(Client, DroppingTheHandleEndsTheClient) {
    Runtime rt;
    FakeServer fake;
    {
        auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));
        ASSERT_TRUE(fake.wait_links(1));
    }
    // The sockets close once the client is gone: the fake sees no further login.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.logins().size(), 2u);
}

// The one run at the real timings: heartbeat every 3 s, time-out once idle beyond 10 s.
TEST(Client, RealKeepaliveTimings) {
    Runtime rt;
    FakeServer::Options opt;
    opt.answer_heartbeats = false;
    FakeServer fake(opt);
    ClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = fake.port();
    cfg.user = "admin";
    cfg.password = "pw";
    ASSERT_EQ(cfg.heartbeat_interval, 3000ms);
    ASSERT_EQ(cfg.keepalive_timeout, 10000ms);
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    expect_state(pump, Type::Connected);
    auto t0 = std::chrono::steady_clock::now();
    expect_state(pump, Type::Disconnected, "keepalive timeout", 15s);
    auto idle = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(idle, 10s);
    EXPECT_LT(idle, 13500ms);
    // Ticks at 3, 6 and 9 s found the link idle for more than 3 s; the tick at 12 s found it dead.
    EXPECT_EQ(fake.heartbeats_received(), 3u);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}
