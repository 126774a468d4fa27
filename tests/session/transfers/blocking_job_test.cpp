// Work handed to the blocking pool: whatever the job does, the coroutine that waits for it resumes, on its
// own thread, with the job's result or, when the job threw, an error that says so.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "session/transfers/transfer_support.hpp"

namespace {

using session::Result;

template <class F>
using Awaited = typename decltype(session::run_blocking(std::declval<asio::any_io_executor>(), std::declval<F>()))::value_type;

// What the job's waiter resumed with, and whether it resumed on its own thread.
template <class F>
asio::awaitable<std::pair<Awaited<F>, bool>> wait_for(asio::any_io_executor pool, F job, std::thread::id own) {
    auto r = co_await session::run_blocking(pool, std::move(job));
    co_return std::pair{std::move(r), std::this_thread::get_id() == own};
}

// A thread of its own for the waiting coroutines, as the server link has, and a pool for the jobs.
class BlockingJob : public ::testing::Test {
protected:
    ~BlockingJob() override {
        guard.reset();
        link.stop();
        if (thread.joinable()) thread.join();
        pool.join();
    }
    template <class F>
    std::pair<Awaited<F>, bool> await(F job) {
        auto done = asio::co_spawn(link, wait_for(pool.get_executor(), std::move(job), link_id), asio::use_future);
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the coroutine never resumed";
        return done.get();
    }

    asio::io_context link{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(link);
    std::thread thread{[this] { link.run(); }};
    std::thread::id link_id = thread.get_id();
    asio::thread_pool pool{2};
};

TEST_F(BlockingJob, AThrowingJobBecomesTheAwaitedError) {
    auto failed = await([]() -> Result<int> { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(failed.first, Result<int>(std::unexpected(std::string("a file job failed: disk on fire"))));
    EXPECT_TRUE(failed.second);

    auto fine = await([]() -> Result<int> { return 7; });
    EXPECT_EQ(fine.first, Result<int>(7));
    EXPECT_TRUE(fine.second);

    // A job that gives a plain value gives it as a Result, so its failure has a place too.
    auto plain = await([]() { return std::string("digest"); });
    EXPECT_EQ(plain.first, Result<std::string>("digest"));
    auto odd = await([]() -> std::string { throw 42; });
    EXPECT_EQ(odd.first, Result<std::string>(std::unexpected(std::string("a file job failed with an unknown exception"))));
    EXPECT_TRUE(odd.second);
}

}  // namespace
