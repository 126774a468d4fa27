// Events on their way to the pages, in the order they were sent. Any thread puts them in (a move, nothing
// that grows with the payload); the main thread takes them out in batches, one script per main-loop turn,
// bounded in bytes. While the pages have not yet run a window's worth of batches, the next waits, so a flood
// of small events costs the page a few scripts at a time and never stands between the page and the answers
// to its own calls; a lone event goes out on the next turn, as it always did. A payload too big to escape on
// the main thread in passing has its script built by the builder (the blocking pool); the queue waits for
// it, keeping the order.
//
// Everything held (payloads, built scripts, batches not yet run by the pages) is charged to one byte budget;
// the reader of the server's events stops reading while it is spent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/byte_budget.hpp"

namespace host {

struct PageQueueLimits {
    // A batch holds events up to this many bytes of script (a single bigger one goes alone).
    std::size_t batch_bytes = std::size_t{256} << 10;
    // Batches the pages have not yet run, in bytes: no further batch goes out while they reach this.
    std::size_t window_bytes = std::size_t{512} << 10;
    // A payload whose script is about this big or bigger is built by the builder, not on the main thread.
    std::size_t build_apart_bytes = std::size_t{256} << 10;
};

// One script to deliver: to every window (empty label) or to one.
struct PageScript {
    std::string label;
    std::string script;
};

// What the main thread hands the pages in one turn. Once the pages have run it (or it is dropped), the main
// thread gives `bytes` back with batch_done; the charge is kept until then.
struct PageBatch {
    std::vector<PageScript> scripts;
    std::size_t bytes = 0;
    common::ByteBudget::Charge charge;
};

class PageQueue : public std::enable_shared_from_this<PageQueue> {
public:
    using Schedule = std::function<void()>;                           // asks for take() on the main thread
    using Builder = std::function<void(std::function<void()> job)>;   // runs a job elsewhere

    PageQueue(std::shared_ptr<common::ByteBudget> budget, Schedule schedule, PageQueueLimits limits = {});
    // Where big scripts are built; without one they are built by take().
    void set_builder(Builder builder);

    // Any thread.
    void push_event(std::string label, std::string_view event, nlohmann::json payload);

    // Main thread: the next batch, in order, up to the byte bound (at least one script when any is ready);
    // empty when nothing is ready or the window is full. Items behind a script still being built wait for it.
    PageBatch take();
    // Main thread: a batch of `bytes` has been run (or dropped); asks for a turn if more can go.
    void batch_done(std::size_t bytes);
    std::size_t waiting() const;

private:
    struct Item {
        std::string label;
        std::string event;          // the name and, until built, the payload
        nlohmann::json payload;
        std::string script;         // built
        std::size_t estimate = 0;   // bytes of its script, until built
        bool built = false;
        bool building = false;      // with the builder
        common::ByteBudget::Charge charge;
    };
    static void build(Item& item);
    // Under the lock: whether to ask for a turn now (something ready at the front, no turn asked for yet,
    // room in the window); marks the turn as asked for. The caller asks after letting go of the lock.
    bool wake_locked();

    std::shared_ptr<common::ByteBudget> budget_;
    Schedule schedule_;
    PageQueueLimits limits_;
    mutable std::mutex mutex_;   // held for queue operations only, never while a script is built or run
    std::deque<std::shared_ptr<Item>> items_;
    Builder builder_;
    bool scheduled_ = false;     // a turn has been asked for and not taken yet
    std::size_t out_bytes_ = 0;  // batches with the pages
};

}  // namespace host
