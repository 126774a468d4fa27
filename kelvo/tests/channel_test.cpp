// The client's channel: bounded sends, the end of the stream once every sender is gone, items dropped
// with the receiver, and waking a parked side without losing an item.
#include <gtest/gtest.h>

#include <atomic>

#include <asio/strand.hpp>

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

TEST(Channel, APollingReceiverIsToldOfEveryBufferedItemAndTheEnd) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<int> told{0};
    rx.set_notify([&] { ++told; });
    auto second = tx;
    EXPECT_EQ(tx.try_send(1).status, ChanStatus::Ok);
    EXPECT_EQ(told.load(), 1);
    // A sender parked on the full channel: its item moves in when the first is taken, and that is told too.
    auto parked = asio::co_spawn(rt.io, tx.send(2), asio::use_future);
    EXPECT_EQ(parked.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(rx.try_receive().item, 1);
    EXPECT_EQ(parked.get().status, ChanStatus::Ok);
    EXPECT_EQ(told.load(), 2);
    EXPECT_EQ(rx.try_receive().item, 2);
    EXPECT_EQ(rx.try_receive().status, ChanStatus::Empty);
    // Only the last sender's going ends the stream, and is told.
    tx.reset();
    EXPECT_EQ(told.load(), 2);
    second.reset();
    EXPECT_EQ(told.load(), 3);
    EXPECT_EQ(rx.try_receive().status, ChanStatus::Closed);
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

namespace {

// Sets its flag when destroyed (a moved-from one does nothing).
struct FreedMark {
    std::shared_ptr<std::atomic<int>> freed;
    FreedMark(std::shared_ptr<std::atomic<int>> f) : freed(std::move(f)) {}
    FreedMark(FreedMark&&) noexcept = default;
    ~FreedMark() {
        if (freed) ++*freed;
    }
};

struct BothEnds {
    Sender<int> tx;
    Receiver<int> rx;
};

// Parks on a channel whose both ends its own frame holds: nothing outside can ever complete the wait.
asio::awaitable<void> receive_on_own_channel(std::shared_ptr<BothEnds> ends, FreedMark) {
    (void)co_await ends->rx.receive();
}
asio::awaitable<void> send_on_own_channel(std::shared_ptr<BothEnds> ends, FreedMark) {
    (void)co_await ends->tx.send(2);  // the one place is taken
}

}  // namespace

TEST(Channel, ParkedCoroutinesHoldingTheirOwnChannelAreFreedWithTheirContext) {
    auto freed = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<BothEnds> left;
    {
        asio::io_context io;
        auto [tx, rx] = make_channel<int>(1);
        auto ends = std::make_shared<BothEnds>(BothEnds{std::move(tx), std::move(rx)});
        ASSERT_EQ(ends->tx.try_send(1).status, ChanStatus::Ok);
        left = ends;
        auto [tx2, rx2] = make_channel<int>(1);
        auto empty = std::make_shared<BothEnds>(BothEnds{std::move(tx2), std::move(rx2)});
        asio::co_spawn(io, receive_on_own_channel(std::move(empty), FreedMark(freed)), asio::detached);
        asio::co_spawn(io, send_on_own_channel(std::move(ends), FreedMark(freed)), asio::detached);
        // Both park; a strand of the context parks the same way.
        auto strand = asio::make_strand(io);
        auto [tx3, rx3] = make_channel<int>(1);
        auto third = std::make_shared<BothEnds>(BothEnds{std::move(tx3), std::move(rx3)});
        asio::co_spawn(strand, receive_on_own_channel(std::move(third), FreedMark(freed)), asio::detached);
        io.run_for(50ms);
        EXPECT_EQ(freed->load(), 0);
    }
    EXPECT_EQ(freed->load(), 3);
    EXPECT_TRUE(left.expired());
}
