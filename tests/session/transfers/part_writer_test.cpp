// The writer of a download's temporary file as the link thread uses it: queuing a batch never waits for
// the disk, however long a write takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "session/transfers/part_file.hpp"
#include "session/transfers/transfer_limits.hpp"
#include "support/freezable_disk.hpp"
#include "support/time_scale.hpp"

using namespace std::chrono_literals;

namespace {

// One thread, as the program's link thread.
struct LinkThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~LinkThread() {
        guard.reset();
        thread.join();
    }
    // How long a handler posted now waits before it runs; `limit` when it has not run by then.
    std::chrono::milliseconds handler_wait(std::chrono::milliseconds limit) {
        auto ran = std::make_shared<std::promise<void>>();
        auto f = ran->get_future();
        const auto start = std::chrono::steady_clock::now();
        asio::post(io, [ran] { ran->set_value(); });
        if (f.wait_for(limit) != std::future_status::ready) return limit;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

}  // namespace

// The disk stops taking writes (a frozen file system) while the store job writes a batch; the link thread
// queues the next batch and stays free to run other handlers at once.
TEST(PartWriter, ALinkThreadQueuingBatchesNeverWaitsForTheDisk) {
    char tmpl[] = "/tmp/qm-partwriter-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir / "mnt");
    const auto limit = test_support::scaled(std::chrono::milliseconds(3000));
    {
        auto disk = test_support::FreezableDisk::make(dir / "disk.img", dir / "mnt", 64, 4 * limit);
        if (!disk) {
            std::filesystem::remove_all(dir);
            GTEST_SKIP() << disk.error();
        }
        const std::string dest = (disk->path() / "project.db").string();
        auto part = session::PartFile::create({dest, dest}, session::kStreamPartSuffix);
        ASSERT_TRUE(part) << part.error();
        asio::thread_pool pool{2};
        LinkThread link;
        std::atomic<bool> storing{false}, queued_second{false}, returned{false};
        auto writer = std::make_shared<session::PartWriter>(pool.get_executor(), std::move(*part),
                                                            [&](std::size_t) { storing = true; });
        ASSERT_TRUE(disk->freeze());
        auto feed = [&]() -> asio::awaitable<void> {
            auto first = co_await writer->write(session::Bytes(session::kTransferLimits.part_batch, 1));
            EXPECT_TRUE(first);
            // The store job is in its write by now (it has begun to store and the disk is frozen).
            while (!storing) {
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            asio::steady_timer settle(co_await asio::this_coro::executor, test_support::scaled(50ms));
            co_await settle.async_wait(asio::use_awaitable);
            queued_second = true;
            auto second = co_await writer->write(session::Bytes(session::kTransferLimits.part_batch, 2));
            EXPECT_TRUE(second);
            returned = true;
        };
        asio::co_spawn(link.io, feed(), asio::detached);
        while (!queued_second) std::this_thread::sleep_for(1ms);
        const auto waited = link.handler_wait(limit);
        std::cout << "a handler posted to the link thread during a frozen write waited " << waited.count() << " ms\n";
        EXPECT_LT(waited, test_support::scaled(std::chrono::milliseconds(250)));
        EXPECT_TRUE(disk->thaw());
        while (!returned) std::this_thread::sleep_for(1ms);
        // Everything queued is written once the disk takes writes again.
        std::promise<std::uint64_t> written;
        auto finish = [&]() -> asio::awaitable<void> {
            auto md5 = co_await writer->finish();
            EXPECT_TRUE(md5);
            co_await writer->discard();
            written.set_value(std::filesystem::exists(dest) ? 1 : 0);
        };
        asio::co_spawn(link.io, finish(), asio::detached);
        EXPECT_EQ(written.get_future().get(), 0u);
        pool.join();
    }
    std::filesystem::remove_all(dir);
}
