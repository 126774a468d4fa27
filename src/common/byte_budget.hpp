// A byte budget shared by the stages that hold data on its way from a socket to a slower consumer (the
// monitor socket's frames on their way to the page as events). Each stage holds a charge for what it keeps;
// the reader of the socket stops reading while the budget is spent, so the queues push back on the socket
// instead of growing.
#pragma once
// Header only: the protocol client's fuzz build takes nothing but the logger from the shared helpers.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace common {

class ByteBudget {
public:
    // Bytes held until the charge is dropped. Empty (holding nothing) when default-built or moved from.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
        Charge& operator=(Charge&& o) noexcept {
            if (this != &o) {
                release();
                budget_ = std::move(o.budget_);
                bytes_ = o.bytes_;
                o.bytes_ = 0;
            }
            return *this;
        }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { release(); }
        std::size_t bytes() const { return bytes_; }
        void release() {
            if (budget_ && bytes_) budget_->give_back(bytes_);
            budget_.reset();
            bytes_ = 0;
        }

    private:
        friend class ByteBudget;
        Charge(std::shared_ptr<ByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
        std::shared_ptr<ByteBudget> budget_;
        std::size_t bytes_ = 0;
    };

    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    // `on_room` runs (on the thread that dropped a charge) whenever a dropped charge brings a spent budget
    // back under its limit: a paused reader is woken at once instead of looking again later. It must not
    // block; it may run while the charge's holder still holds its own locks.
    ByteBudget(std::size_t limit, std::function<void()> on_room) : limit_(limit), on_room_(std::move(on_room)) {}

    // Charges `bytes` now. Never refused: the data is already held; the producer looks at spent() before it
    // takes in more. A budget is shared, so it is charged through its shared pointer.
    static Charge charge(const std::shared_ptr<ByteBudget>& budget, std::size_t bytes) {
        if (!budget || bytes == 0) return {};
        const std::size_t now = budget->used_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
        std::size_t peak = budget->peak_.load(std::memory_order_relaxed);
        while (now > peak && !budget->peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
        return Charge(budget, bytes);
    }

    // True while the bytes held reach the limit: time to stop reading.
    bool spent() const { return used_.load(std::memory_order_acquire) >= limit_; }
    std::size_t used() const { return used_.load(std::memory_order_acquire); }
    std::size_t limit() const { return limit_; }
    // The most ever held at once, for tests and diagnostics.
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

private:
    void give_back(std::size_t bytes) {
        const std::size_t before = used_.fetch_sub(bytes, std::memory_order_acq_rel);
        if (on_room_ && before >= limit_ && before - bytes < limit_) on_room_();
    }

    const std::size_t limit_;
    const std::function<void()> on_room_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
};

}  // namespace common
