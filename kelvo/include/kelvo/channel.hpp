// A bounded, thread-safe channel between coroutines on any executors, with counted senders.
//
// Why not asio's experimental channel: the client needs "the stream ends once every sender is gone",
// "queued items are dropped when the receiver goes" (so a dropped Shutdown releases its acknowledgement),
// and a way to wake a parked sender or receiver without losing an item, which a cancelled receive cannot
// promise. Parked operations are completed by posting to the waiting coroutine's executor.
//
// A parked operation holds its coroutine's frame, and that frame may hold the channel (a task parked on its
// own command queue): such a cycle would never be freed. So every parked operation is also known to the
// execution context it completes on, and when that context shuts down (its io_context is destroyed) the
// operations still parked are destroyed with the context's other pending work, which ends their coroutines.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvo::detail {

enum class ChanStatus { Ok, Closed, Woken, Full, Empty };

// A parked operation as the context's registry sees it: destroying it destroys its handler.
struct ParkedOp {
    virtual ~ParkedOp() = default;
    asio::execution_context* context = nullptr;  // where it completes
};
using ParkedOps = std::vector<std::unique_ptr<ParkedOp>>;

// The channels that have parked operations completing on one execution context.
struct ParkedRegistry {
    struct Owner {
        // Moves out the parked operations that complete on `ctx`.
        virtual void take_parked(asio::execution_context& ctx, ParkedOps& out) = 0;

    protected:
        ~Owner() = default;
    };
    std::mutex m;
    std::set<Owner*> owners;
    std::atomic<bool> shut{false};
};

// Lives as long as its execution context; on the context's shutdown destroys every operation still parked
// on a channel for it. Services shut down in reverse order of creation, so the context's scheduler (made
// first) is still there to take the frames' unwinding that destroying an operation posts.
class ParkedService final : public asio::execution_context::service {
public:
    using key_type = ParkedService;
    static inline asio::execution_context::id id;

    explicit ParkedService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry(std::make_shared<ParkedRegistry>()) {}

    const std::shared_ptr<ParkedRegistry> registry;

private:
    void shutdown() override {
        ParkedOps gone;
        {
            std::lock_guard lock(registry->m);
            registry->shut = true;
            for (auto* owner : registry->owners) owner->take_parked(context(), gone);
            registry->owners.clear();
        }
        gone.clear();  // outside the lock: a destroyed frame may destroy channels, which leave the registry
    }
};

// The bookkeeping of one channel: which contexts' registries know it. Registration happens before the
// channel's own lock is taken, and a registry's lock is taken before a channel's, never the other way.
class ParkedOwnerBase : public ParkedRegistry::Owner {
protected:
    ParkedOwnerBase() = default;
    ~ParkedOwnerBase() = default;

    void note_context(asio::execution_context* ctx) {
        if (!ctx) return;
        std::lock_guard lock(reg_m_);
        for (auto& [c, reg] : regs_)
            if (c == ctx && !reg->shut) return;
        std::erase_if(regs_, [](const auto& e) { return e.second->shut.load(); });
        auto reg = asio::use_service<ParkedService>(*ctx).registry;
        {
            std::lock_guard rlock(reg->m);
            if (reg->shut) return;  // the context is going away; nothing it holds will run again
            reg->owners.insert(this);
        }
        regs_.emplace_back(ctx, std::move(reg));
    }
    // Called first in the channel's destructor, while its parked operations still exist.
    void forget_contexts() {
        std::lock_guard lock(reg_m_);
        for (auto& [c, reg] : regs_) {
            std::lock_guard rlock(reg->m);
            reg->owners.erase(this);
        }
        regs_.clear();
    }

private:
    std::mutex reg_m_;
    std::vector<std::pair<asio::execution_context*, std::shared_ptr<ParkedRegistry>>> regs_;
};

template <class T>
struct ChanResult {
    ChanStatus status;
    std::optional<T> item;  // receive: the item; send: the item given back when it was not sent
};

template <class T>
class ChannelCore final : public ParkedOwnerBase {
public:
    explicit ChannelCore(std::size_t capacity) : cap_(capacity ? capacity : 1) {}
    ~ChannelCore() { forget_contexts(); }
    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    struct Op : ParkedOp {
        virtual void complete(ChanResult<T> r) = 0;
        std::optional<T> item;  // a parked sender's item
    };
    using OpPtr = std::unique_ptr<Op>;
    // Ops completed after the lock is released.
    struct Done {
        std::vector<std::pair<OpPtr, ChanResult<T>>> ops;
        std::deque<T> dropped;
        std::shared_ptr<const std::function<void()>> notify;
        ~Done() {
            for (auto& [op, r] : ops) op->complete(std::move(r));
            if (notify) (*notify)();
        }
    };

    template <class Handler>
    struct OpImpl final : Op {
        explicit OpImpl(Handler h) : handler(std::move(h)) {
            this->context = &asio::query(asio::get_associated_executor(handler),
                                         asio::execution::context_as<asio::execution_context&>);
        }
        void complete(ChanResult<T> r) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        }
        Handler handler;
    };

    void start_send(OpPtr op, T item) {
        note_context(op->context);
        Done done;
        std::lock_guard lock(m_);
        if (!receiver_alive_) {
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Closed, std::move(item)});
        } else if (auto st = push_locked(item, done); st == ChanStatus::Ok) {
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Ok, std::nullopt});
        } else {
            op->item = std::move(item);
            parked_senders_.push_back(std::move(op));
        }
    }

    ChanResult<T> try_send(T item) {
        Done done;
        std::lock_guard lock(m_);
        if (!receiver_alive_) return {ChanStatus::Closed, std::move(item)};
        if (push_locked(item, done) == ChanStatus::Ok) return {ChanStatus::Ok, std::nullopt};
        return {ChanStatus::Full, std::move(item)};
    }

    void start_receive(OpPtr op) {
        note_context(op->context);
        Done done;
        std::lock_guard lock(m_);
        if (!buf_.empty()) {
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Ok, pop_locked(done)});
        } else if (wake_pending_) {
            wake_pending_ = false;
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Woken, std::nullopt});
        } else if (senders_ == 0) {
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Closed, std::nullopt});
        } else {
            parked_receivers_.push_back(std::move(op));
        }
    }

    // Ok with an item; Closed when empty and every sender is gone; Empty otherwise. Never waits.
    ChanResult<T> try_receive() {
        Done done;
        std::lock_guard lock(m_);
        if (!buf_.empty()) return {ChanStatus::Ok, pop_locked(done)};
        if (senders_ == 0) return {ChanStatus::Closed, std::nullopt};
        return {ChanStatus::Empty, std::nullopt};
    }

    // Completes a parked receive with Woken, or makes the next receive on an empty channel do so.
    void wake_receiver() {
        Done done;
        std::lock_guard lock(m_);
        if (parked_receivers_.empty()) {
            wake_pending_ = true;
            return;
        }
        for (auto& op : parked_receivers_) done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Woken, {}});
        parked_receivers_.clear();
    }

    // Completes every parked send with Woken, giving its item back.
    void wake_senders() {
        Done done;
        std::lock_guard lock(m_);
        for (auto& op : parked_senders_) {
            auto item = std::move(op->item);
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Woken, std::move(item)});
        }
        parked_senders_.clear();
    }

    void add_sender() {
        std::lock_guard lock(m_);
        ++senders_;
    }
    void drop_sender() {
        Done done;
        std::lock_guard lock(m_);
        if (senders_ == 1) done.notify = notify_;
        if (--senders_ == 0 && buf_.empty()) {
            for (auto& op : parked_receivers_)
                done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Closed, {}});
            parked_receivers_.clear();
        }
    }
    void drop_receiver() {
        Done done;
        std::lock_guard lock(m_);
        receiver_alive_ = false;
        done.dropped = std::move(buf_);
        buf_.clear();
        for (auto& op : parked_senders_) {
            auto item = std::move(op->item);
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Closed, std::move(item)});
        }
        parked_senders_.clear();
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return buf_.size();
    }
    // For a receiver that polls with try_receive instead of parking: `notify` runs (on the sender's thread,
    // outside the lock) after an item is buffered and when the last sender goes.
    void set_notify(std::function<void()> notify) {
        std::lock_guard lock(m_);
        notify_ = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
    }
    bool receiver_gone() const {
        std::lock_guard lock(m_);
        return !receiver_alive_;
    }

    void take_parked(asio::execution_context& ctx, ParkedOps& out) override {
        std::lock_guard lock(m_);
        for (auto* q : {&parked_senders_, &parked_receivers_}) {
            for (auto it = q->begin(); it != q->end();) {
                if ((*it)->context == &ctx) {
                    out.push_back(std::move(*it));
                    it = q->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

private:
    // Hands the item to a parked receiver or buffers it; Full when there is no room.
    ChanStatus push_locked(T& item, Done& done) {
        if (!parked_receivers_.empty()) {
            auto op = std::move(parked_receivers_.front());
            parked_receivers_.pop_front();
            done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Ok, std::move(item)});
            return ChanStatus::Ok;
        }
        if (buf_.size() < cap_ && parked_senders_.empty()) {
            buf_.push_back(std::move(item));
            done.notify = notify_;
            return ChanStatus::Ok;
        }
        return ChanStatus::Full;
    }
    // Takes the oldest item; the room it leaves goes to the oldest parked sender.
    T pop_locked(Done& done) {
        T item = std::move(buf_.front());
        buf_.pop_front();
        refill_locked(done);
        return item;
    }
    // After a receive made room: the oldest parked sender's item moves into the buffer.
    void refill_locked(Done& done) {
        if (parked_senders_.empty() || buf_.size() >= cap_) return;
        auto op = std::move(parked_senders_.front());
        parked_senders_.pop_front();
        buf_.push_back(std::move(*op->item));
        op->item.reset();
        done.notify = notify_;
        done.ops.emplace_back(std::move(op), ChanResult<T>{ChanStatus::Ok, std::nullopt});
    }

    mutable std::mutex m_;
    std::size_t cap_;
    std::deque<T> buf_;
    std::deque<OpPtr> parked_senders_;
    std::deque<OpPtr> parked_receivers_;  // normally one; several callers are served in turn
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
    bool wake_pending_ = false;
    std::shared_ptr<const std::function<void()>> notify_;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
        if (core_) core_->add_sender();
    }
    Sender(const Sender& o) : Sender(o.core_) {}
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }
    void reset() {
        if (core_) core_->drop_sender();
        core_.reset();
    }
    explicit operator bool() const { return core_ != nullptr; }

    // Waits while the channel is full. Closed once the receiver is gone; Woken by wake_senders.
    asio::awaitable<ChanResult<T>> send(T item) const {
        // The initiation holds only raw pointers into this frame, which outlives the wait.
        auto core = core_;
        Initiate init{core.get(), &item};
        auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(ChanResult<T>)>(
            init, asio::use_awaitable);
        co_return r;
    }
    ChanResult<T> try_send(T item) const { return core_->try_send(std::move(item)); }
    // True once the receiving end has been dropped.
    bool receiver_gone() const { return core_->receiver_gone(); }
    void wake_senders() const { core_->wake_senders(); }
    void wake_receiver() const { core_->wake_receiver(); }

private:
    struct Initiate {
        ChannelCore<T>* core;
        T* item;
        template <class H>
        void operator()(H handler) const {
            core->start_send(std::make_unique<typename ChannelCore<T>::template OpImpl<H>>(std::move(handler)),
                             std::move(*item));
        }
    };
    std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { reset(); }
    void reset() {
        if (core_) core_->drop_receiver();
        core_.reset();
    }
    explicit operator bool() const { return core_ != nullptr; }

    // Ok with an item; Closed when empty and every sender is gone; Woken by wake_receiver.
    asio::awaitable<ChanResult<T>> receive() const {
        auto core = core_;
        Initiate init{core.get()};
        auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(ChanResult<T>)>(
            init, asio::use_awaitable);
        co_return r;
    }
    ChanResult<T> try_receive() const { return core_->try_receive(); }
    void wake_receiver() const { core_->wake_receiver(); }
    // For a timer that wakes a receive without owning the receiver.
    std::weak_ptr<ChannelCore<T>> core_handle() const { return core_; }
    void wake_senders() const { core_->wake_senders(); }
    std::size_t size() const { return core_->size(); }
    void set_notify(std::function<void()> notify) const { core_->set_notify(std::move(notify)); }

private:
    struct Initiate {
        ChannelCore<T>* core;
        template <class H>
        void operator()(H handler) const {
            core->start_receive(std::make_unique<typename ChannelCore<T>::template OpImpl<H>>(std::move(handler)));
        }
    };
    std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kelvo::detail
