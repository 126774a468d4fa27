// Link numbers on events, the writer's progress watch and the non-waiting queue operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_harness.hpp"
#include "fake_server.hpp"
#include "kelvo/client.hpp"

using namespace kelvo;
using namespace kelvo_test;
using kelvo_fake::Bytes;
using kelvo_fake::FakeServer;
using Type = KelvoEvent::Type;

namespace {

KelvoEvent next_of(EventPump& pump, Type type, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto e = pump.next(std::max(left, 1ms));
        if (!e) {
            ADD_FAILURE() << "no event of the expected type";
            return {};
        }
        if (e->type == type) return std::move(*e);
    }
}

}  // namespace

TEST(Link, EveryEventCarriesItsLinkAndLateFramesKeepTheOldOne) {
    Runtime rt;
    FakeServer::Options opt;
    opt.answer_heartbeats = false;
    FakeServer fake(opt);
    auto cfg = fast_config(fake.port());
    cfg.reconnect_delay = 1500ms;
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    auto up = next_of(pump, Type::Connected);
    EXPECT_EQ(up.link, 1u);
    ASSERT_TRUE(fake.wait_links(1));
    fake.send_mon(kelvo_fake::encode(2, 6, 77, 5));
    EXPECT_EQ(next_of(pump, Type::Frame).link, 1u);

    // The keepalive tears the link down; the server has not closed it, so its monitor still delivers.
    auto lost = next_of(pump, Type::Disconnected);
    EXPECT_EQ(lost.reason, "keepalive timeout");
    EXPECT_EQ(lost.link, 1u);
    auto torn = next_of(pump, Type::Disconnected);
    EXPECT_EQ(torn.reason, "stream error");
    EXPECT_EQ(torn.link, 1u);
    fake.send_mon(kelvo_fake::encode(2, 6, 78, 6));
    auto late = next_of(pump, Type::Frame);
    EXPECT_EQ(late.frame->param_id(), 78u);
    EXPECT_EQ(late.link, 1u);

    EXPECT_EQ(next_of(pump, Type::Connected).link, 2u);
    ASSERT_TRUE(fake.wait_links(2));
    fake.send_mon(kelvo_fake::encode(2, 6, 79, 7));
    auto fresh = next_of(pump, Type::Frame);
    EXPECT_EQ(fresh.frame->param_id(), 79u);
    EXPECT_EQ(fresh.link, 2u);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
}

TEST(Link, StalledWriteFailsTheLinkWhileThePeerKeepsSending) {
    LogCapture logs("info,kelvo_client=debug");
    Runtime rt;
    FakeServer::Options opt;
    opt.record = false;
    FakeServer fake(opt);
    auto cfg = fast_config(fake.port());
    cfg.keepalive_timeout = 600ms;
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    EventPump pump(rt, client);
    next_of(pump, Type::Connected);
    ASSERT_TRUE(fake.wait_links(1));
    // The server stops reading but keeps sending on the monitor socket, so the link is never idle.
    fake.set_stall_cmd(true);
    std::atomic<bool> chatter{true};
    std::thread talker([&] {
        while (chatter) {
            fake.send_mon(kelvo_fake::encode(2, 6, 9, 1));
            std::this_thread::sleep_for(20ms);
        }
    });
    auto sender = [](KelvoClient& c) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            Frame f = Frame::make(Scope::Write);
            f.set_param_id(1010033);
            Bytes frame = std::move(f).with_value(Value::Binary{std::vector<std::uint8_t>(256 * 1024, 7)}).into_bytes();
            auto r = co_await c.send(std::move(frame));
            if (!r) co_return;
        }
    };
    // Awaited before the end: the sender uses the client, which goes before the runtime stops.
    auto sent = asio::co_spawn(rt.io, sender(client), asio::use_future);
    auto lost = next_of(pump, Type::Disconnected, 5s);
    EXPECT_EQ(lost.reason, "keepalive timeout");
    EXPECT_TRUE(logs.contains("[Kelvo] Write made no progress for "));
    chatter = false;
    talker.join();
    fake.set_stall_cmd(false);
    EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    // Once the client has shut down its queue is closed, so a send still waiting for room ends.
    EXPECT_EQ(sent.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
}

TEST(Link, TrySendNeverWaits) {
    Runtime rt;
    // A server that never answers the login: the supervisor is busy logging in and takes no commands.
    FakeServer::Options opt;
    opt.on_login = [](int, std::uint32_t) {
        kelvo_fake::LoginScript s;
        s.silent = true;
        return s;
    };
    FakeServer fake(opt);
    auto cfg = fast_config(fake.port());
    cfg.command_capacity = 2;
    cfg.auth_preamble_timeout = 5000ms;
    cfg.auth_response_timeout = 5000ms;
    auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
    Bytes a{1, 2, 3};
    int queued = 0;
    KelvoClient::TrySend last = KelvoClient::TrySend::Queued;
    for (int i = 0; i < 100 && last == KelvoClient::TrySend::Queued; ++i) {
        Bytes b = a;
        last = client.try_send(b);
        if (last == KelvoClient::TrySend::Queued) ++queued;
        else EXPECT_EQ(b, a);  // given back untouched
    }
    EXPECT_EQ(last, KelvoClient::TrySend::Full);
    EXPECT_GE(queued, 2);
    EXPECT_TRUE(rt.run_void(client.shutdown()));
    Bytes b = a;
    EXPECT_EQ(client.try_send(b), KelvoClient::TrySend::Closed);
}

TEST(Link, TryReceiveTellsEmptyFromClosed) {
    auto [tx, rx] = detail::make_channel<int>(4);
    EXPECT_EQ(rx.try_receive().status, detail::ChanStatus::Empty);
    tx.try_send(5);
    auto r = rx.try_receive();
    ASSERT_EQ(r.status, detail::ChanStatus::Ok);
    EXPECT_EQ(*r.item, 5);
    tx.reset();
    EXPECT_EQ(rx.try_receive().status, detail::ChanStatus::Closed);
}
