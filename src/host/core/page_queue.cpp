/*
 * Moves events through one ordered queue, from push_event on any thread to take on the main
 * thread, which turns them into joined scripts. An item still with the builder holds back
 * everything behind it. scheduled_ keeps a single wake-up outstanding, and out_bytes_ holds back
 * further batches until batch_done returns bytes; both are guarded by the mutex. schedule_ is
 * called after unlocking, so it may re-enter the queue without deadlock.
 */
#include "host/core/page_queue.hpp"

#include "host/core/event_script.hpp"

namespace host {

PageQueue::PageQueue(std::shared_ptr<common::ByteBudget> budget, Schedule schedule, PageQueueLimits limits)
    : budget_(std::move(budget)), schedule_(std::move(schedule)), limits_(limits) {}

void PageQueue::set_builder(Builder builder) {
    std::lock_guard lock(mutex_);
    builder_ = std::move(builder);
}

// Touches the item without a lock, so the caller must be its only user: the builder's job while
// building is set, or take once the item is off the queue.
void PageQueue::build(Item& item) {
    item.script = event_script(item.event, item.payload);
    item.payload = nullptr;
    item.built = true;
}

void PageQueue::push_event(std::string label, std::string_view event, nlohmann::json payload) {
    auto item = std::make_shared<Item>();
    item->label = std::move(label);
    item->event = std::string(event);
    item->estimate = event_script_estimate(event, payload);
    item->payload = std::move(payload);
    item->charge = common::ByteBudget::charge(budget_, item->estimate);
    Builder builder;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (builder_ && item->estimate >= limits_.build_apart_bytes) {
            item->building = true;
            builder = builder_;
        }
        items_.push_back(item);
        wake = wake_locked();
    }
    if (wake) schedule_();
    if (!builder) return;
    // The job shares ownership of the queue and the item, so both last until it has run.
    // shared_from_this requires the queue itself to be held by a shared_ptr.
    builder([self = shared_from_this(), item = std::move(item)] {
        build(*item);
        item->charge = common::ByteBudget::charge(self->budget_, item->script.size());
        bool wake = false;
        {
            std::lock_guard lock(self->mutex_);
            // Clearing the flag under the lock also makes the script and built, written without
            // it, visible to take.
            item->building = false;
            wake = self->wake_locked();
        }
        if (wake) self->schedule_();
    });
}

bool PageQueue::wake_locked() {
    if (scheduled_ || out_bytes_ >= limits_.window_bytes || items_.empty() || items_.front()->building) return false;
    scheduled_ = true;
    return true;
}

PageBatch PageQueue::take() {
    std::vector<std::shared_ptr<Item>> taken;
    std::size_t counted = 0;   // the batch's bytes by estimate, counted out until it is built
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (out_bytes_ >= limits_.window_bytes) return {};
        while (!items_.empty() && !items_.front()->building) {
            const std::size_t n = items_.front()->built ? items_.front()->script.size() : items_.front()->estimate;
            // The first event goes whatever its size: with a bound of 262144, one of 300000 leaves
            // alone, while 200000 followed by 100000 makes two batches.
            if (!taken.empty() && counted + n > limits_.batch_bytes) break;
            counted += n;
            taken.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        if (taken.empty()) return {};
        out_bytes_ += counted;
    }
    PageBatch batch;
    for (auto& item : taken) {
        if (!item->built) build(*item);
        batch.bytes += item->script.size();
        // Scripts for the same pages run one after the other: one script for all of them.
        if (!batch.scripts.empty() && batch.scripts.back().label == item->label) {
            auto& joined = batch.scripts.back().script;
            joined += ';';
            joined += item->script;
            continue;
        }
        batch.scripts.push_back({std::move(item->label), std::move(item->script)});
    }
    // The batch holds what the items held, until the pages have run it.
    batch.charge = common::ByteBudget::charge(budget_, batch.bytes);
    // Released only after the batch has its own charge, so the budget does not show these bytes as
    // free in between.
    for (auto& item : taken) item->charge.release();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Swaps the estimate for the real size: 300 counted and 340 built leaves 340, the amount
        // batch_done takes off later.
        out_bytes_ = out_bytes_ - counted + batch.bytes;
        // More may go on the next turn while the window has room.
        wake = wake_locked();
    }
    if (wake) schedule_();
    return batch;
}

void PageQueue::batch_done(std::size_t bytes) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        out_bytes_ -= std::min(bytes, out_bytes_);
        wake = wake_locked();
    }
    if (wake) schedule_();
}

std::size_t PageQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace host
