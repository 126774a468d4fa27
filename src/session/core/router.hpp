// Where every incoming frame goes: to the subscriptions holding its id, else to the oldest request waiting
// for it (Response frames only), else to the page as an event. Owned by the session actor alone, so it needs
// no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvo/frame.hpp"
#include "session/core/session_detail.hpp"

namespace session::detail {

class Router {
public:
    explicit Router(Emitter emit) : emit_(std::move(emit)) {}

    // A request's waiter; `seq` lets a waiter whose frame could not be handed over be withdrawn again.
    void add_waiter(std::uint32_t param_id, std::uint64_t seq, ReplySender reply);
    std::optional<ReplySender> withdraw(std::uint32_t param_id, std::uint64_t seq);
    void add_subscriber(const std::vector<std::uint32_t>& ids, FrameSink sink,
                        std::shared_ptr<SubscriptionBudget> budget = nullptr);
    // Whether a subscriber holds more than its budget: the link's frames must wait until it has taken some.
    bool held_back();

    // The link that is up now (0: none). Frames of any other link take the event path.
    void link_up(std::uint64_t link);
    // Fails every waiter with "disconnected: {reason}", drops every subscriber; returns the connection text.
    std::string link_down(const std::string& reason);
    void route(const kelvo::Frame& frame, std::uint64_t link);
    // As above; the frame's bytes move to the last matching subscriber instead of being copied.
    void route(kelvo::Frame&& frame, std::uint64_t link);
    void emit(std::string_view name, nlohmann::json payload) const;

    std::size_t waiting() const;
    std::size_t subscribers() const { return subs_.size(); }

private:
    struct Waiter {
        std::uint64_t seq;
        ReplySender reply;
    };
    struct Subscriber {
        std::unordered_set<std::uint32_t> ids;
        FrameSink sink;
        std::shared_ptr<SubscriptionBudget> budget;
    };
    void route_frame(const kelvo::Frame& frame, kelvo::Frame* owned, std::uint64_t link);
    bool to_subscribers(const kelvo::Frame& frame, kelvo::Frame* owned);

    Emitter emit_;
    std::unordered_map<std::uint32_t, std::deque<Waiter>> pending_;
    std::vector<Subscriber> subs_;
    std::uint64_t link_ = 0;
};

}  // namespace session::detail
