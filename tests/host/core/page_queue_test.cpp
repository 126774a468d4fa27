// The queue between whoever sends events and the pages: order, batches bounded in bytes, a bounded window of
// batches the pages have not run yet, big scripts built apart, and the byte budget.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/core/event_script.hpp"
#include "host/core/page_queue.hpp"

namespace {

struct Rig {
    std::shared_ptr<common::ByteBudget> budget = std::make_shared<common::ByteBudget>(std::size_t{1} << 30);
    int turns_asked = 0;
    std::vector<std::function<void()>> jobs;   // the builder's jobs, run when the test says
    std::shared_ptr<host::PageQueue> queue;

    explicit Rig(host::PageQueueLimits limits, bool builder = false) {
        queue = std::make_shared<host::PageQueue>(budget, [this] { ++turns_asked; }, limits);
        if (builder) queue->set_builder([this](std::function<void()> job) { jobs.push_back(std::move(job)); });
    }
    // Every script of the next batch, split back into its events' scripts.
    std::vector<std::string> take(host::PageBatch* keep = nullptr) {
        auto batch = queue->take();
        std::vector<std::string> out;
        for (const auto& s : batch.scripts) {
            std::size_t from = 0;
            for (;;) {
                auto semi = s.script.find(");window.__QM__", from);
                if (semi == std::string::npos) break;
                out.push_back(s.label + "|" + s.script.substr(from, semi + 1 - from));
                from = semi + 2;
            }
            out.push_back(s.label + "|" + s.script.substr(from));
        }
        if (keep) *keep = std::move(batch);
        return out;
    }
};

std::string ev(int i) { return host::event_script("e", {{"n", i}}); }

}  // namespace

TEST(PageQueue, EventsGoInOrderInBatchesBoundedInBytes) {
    const std::size_t one = ev(100).size();
    Rig rig({.batch_bytes = one * 10, .window_bytes = 1, .build_apart_bytes = std::size_t{1} << 20});
    for (int i = 100; i < 125; ++i) rig.queue->push_event({}, "e", {{"n", i}});
    EXPECT_EQ(rig.turns_asked, 1);   // one turn asked for, however many came
    std::vector<std::string> all;
    for (int turn = 0; turn < 10 && all.size() < 25; ++turn) {
        host::PageBatch out;
        auto got = rig.take(&out);
        EXPECT_LE(got.size(), 10u);
        if (all.size() + got.size() < 25) {
            EXPECT_GE(got.size(), 4u);
        }
        EXPECT_TRUE(rig.take().empty()) << "a second batch while the window is full";
        all.insert(all.end(), got.begin(), got.end());
        rig.queue->batch_done(out.bytes);
    }
    ASSERT_EQ(all.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(all[i], "|" + ev(100 + i));
    EXPECT_EQ(rig.budget->used(), 0u);
}

TEST(PageQueue, ABigScriptIsBuiltApartAndKeepsItsPlace) {
    Rig rig({.batch_bytes = 1 << 20, .window_bytes = 1 << 20, .build_apart_bytes = 1000}, true);
    const std::string big(5000, '\x01');
    rig.queue->push_event({}, "e", {{"n", 1}});
    rig.queue->push_event({}, "big", {{"v", big}});
    rig.queue->push_event("main", "e", {{"n", 3}});
    rig.queue->push_event({}, "e", {{"n", 2}});
    ASSERT_EQ(rig.jobs.size(), 1u);
    // What comes before the big one goes; what comes after waits for it.
    host::PageBatch first;
    EXPECT_EQ(rig.take(&first), std::vector<std::string>{"|" + ev(1)});
    rig.queue->batch_done(first.bytes);
    first = {};
    const int asked = rig.turns_asked;
    EXPECT_TRUE(rig.take().empty());
    EXPECT_GT(rig.budget->used(), big.size());
    rig.jobs[0]();
    EXPECT_EQ(rig.turns_asked, asked + 1);   // the built script asks for a turn
    host::PageBatch out;
    auto got = rig.take(&out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "|" + host::event_script("big", {{"v", big}}));
    EXPECT_EQ(got[1], "main|" + ev(3));
    EXPECT_EQ(got[2], "|" + ev(2));
    // The batch holds its bytes until the pages have run it.
    EXPECT_GE(rig.budget->used(), 4 * big.size());
    const std::size_t bytes = out.bytes;
    out = {};
    rig.queue->batch_done(bytes);
    EXPECT_EQ(rig.budget->used(), 0u);
}

// Senders on two threads (one of them sending big payloads) and a builder thread, while this thread takes
// batches as the main loop does: each sender's events arrive complete and in its order.
TEST(PageQueue, SendersBuilderAndTakerOnTheirOwnThreads) {
    auto budget = std::make_shared<common::ByteBudget>(std::size_t{1} << 30);
    std::atomic<int> turns{0};
    std::mutex jobs_mutex;
    std::vector<std::function<void()>> jobs;
    auto queue = std::make_shared<host::PageQueue>(
        budget, [&] { ++turns; },
        host::PageQueueLimits{.batch_bytes = 4096, .window_bytes = 8192, .build_apart_bytes = 2000});
    queue->set_builder([&](std::function<void()> job) {
        std::lock_guard lock(jobs_mutex);
        jobs.push_back(std::move(job));
    });
    std::atomic<bool> senders_done{false};
    std::thread builder([&] {
        for (;;) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard lock(jobs_mutex);
                now.swap(jobs);
            }
            for (auto& j : now) j();
            if (now.empty() && senders_done) {
                std::lock_guard lock(jobs_mutex);
                if (jobs.empty()) return;
            }
            std::this_thread::yield();
        }
    });
    constexpr int kEach = 3000;
    std::thread small([&] {
        for (int i = 0; i < kEach; ++i) queue->push_event({}, "s", {{"n", i}});
    });
    std::thread big([&] {
        for (int i = 0; i < kEach / 30; ++i) queue->push_event({}, "b", {{"n", i}, {"pad", std::string(3000, 'x')}});
    });
    std::vector<int> seen_small, seen_big;
    const auto read = [&](const std::string& script) {
        for (std::size_t at = 0; (at = script.find("._event(", at)) != std::string::npos; ++at) {
            const auto name = script.substr(at + 9, 1);
            const auto n = std::stoi(script.substr(script.find("\"n\":", at) + 4));
            (name == "s" ? seen_small : seen_big).push_back(n);
        }
    };
    while (seen_small.size() < kEach || seen_big.size() < kEach / 30) {
        auto batch = queue->take();
        for (const auto& s : batch.scripts) read(s.script);
        const std::size_t bytes = batch.bytes;
        batch = {};
        queue->batch_done(bytes);
        if (seen_small.size() + seen_big.size() == 0) std::this_thread::yield();
    }
    senders_done = true;
    small.join();
    big.join();
    builder.join();
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen_small[i], i);
    for (int i = 0; i < kEach / 30; ++i) ASSERT_EQ(seen_big[i], i);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_GT(turns.load(), 0);
}
