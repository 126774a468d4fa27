// The client's channel: bounded sends, the end of the stream once every sender is gone, items dropped
// with the receiver, and waking a parked side without losing an item.
#include <gtest/gtest.h>

#include "client_harness.hpp"
#include "kelvo/channel.hpp"

using namespace kelvo::detail;
using namespace kelvo_test;

TEST(Channel, BoundedSendEndOfStreamAndDroppedItems) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1).status, ChanStatus::Ok);
    EXPECT_EQ(tx.try_send(2).status, ChanStatus::Ok);
    auto full = tx.try_send(3);
    EXPECT_EQ(full.status, ChanStatus::Full);
    EXPECT_EQ(full.item, 3);

    // A send waits for room and is taken in order.
    auto parked = asio::co_spawn(rt.io, tx.send(3), asio::use_future);
    EXPECT_EQ(parked.wait_for(50ms), std::future_status::timeout);
    for (int want : {1, 2, 3}) {
        auto r = rt.run(rx.receive());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->item, want);
    }
    EXPECT_EQ(parked.get().status, ChanStatus::Ok);

    // Two receivers waiting at once are both served; the last sender gone ends the stream for both.
    auto a = asio::co_spawn(rt.io, rx.receive(), asio::use_future);
    auto b = asio::co_spawn(rt.io, rx.receive(), asio::use_future);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(tx.try_send(7).status, ChanStatus::Ok);
    tx.reset();
    auto ra = a.get(), rb = b.get();
    EXPECT_TRUE((ra.status == ChanStatus::Ok && rb.status == ChanStatus::Closed) ||
                (ra.status == ChanStatus::Closed && rb.status == ChanStatus::Ok));

    // Dropping the receiver releases queued items (and what they hold) and fails waiting senders.
    auto [tx2, rx2] = make_channel<std::shared_ptr<int>>(1);
    auto held = std::make_shared<int>(5);
    ASSERT_EQ(tx2.try_send(held).status, ChanStatus::Ok);
    auto waiting = asio::co_spawn(rt.io, tx2.send(std::make_shared<int>(6)), asio::use_future);
    EXPECT_EQ(held.use_count(), 2);
    rx2.reset();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(waiting.get().status, ChanStatus::Closed);
    EXPECT_EQ(tx2.try_send(held).status, ChanStatus::Closed);
}

TEST(Channel, WakingKeepsItems) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    // A wake before anyone waits is kept for the next receive on an empty channel.
    rx.wake_receiver();
    auto r = rt.run(rx.receive());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ChanStatus::Woken);
    // A woken sender gets its item back.
    ASSERT_EQ(tx.try_send(1).status, ChanStatus::Ok);
    auto s = asio::co_spawn(rt.io, tx.send(2), asio::use_future);
    std::this_thread::sleep_for(20ms);
    tx.wake_senders();
    auto sr = s.get();
    EXPECT_EQ(sr.status, ChanStatus::Woken);
    EXPECT_EQ(sr.item, 2);
    auto first = rt.run(rx.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item, 1);
}
