#include "session/core/router.hpp"

#include <algorithm>

#include "session/core/events.hpp"

namespace session::detail {

void Router::add_waiter(std::uint32_t param_id, std::uint64_t seq, ReplySender reply) {
    pending_[param_id].push_back({seq, std::move(reply)});
}

std::optional<ReplySender> Router::withdraw(std::uint32_t param_id, std::uint64_t seq) {
    auto it = pending_.find(param_id);
    if (it == pending_.end()) return std::nullopt;
    auto& q = it->second;
    auto w = std::ranges::find_if(q, [&](const Waiter& x) { return x.seq == seq; });
    if (w == q.end()) return std::nullopt;
    auto reply = std::move(w->reply);
    q.erase(w);
    if (q.empty()) pending_.erase(it);
    return reply;
}

void Router::add_subscriber(const std::vector<std::uint32_t>& ids, FrameSink sink,
                            std::shared_ptr<SubscriptionBudget> budget) {
    subs_.push_back({std::unordered_set<std::uint32_t>(ids.begin(), ids.end()), std::move(sink), std::move(budget)});
}

bool Router::held_back() {
    std::erase_if(subs_, [](const Subscriber& s) { return s.sink.receiver_gone(); });
    return std::ranges::any_of(subs_, [](const Subscriber& s) { return s.budget && s.budget->over(); });
}

void Router::link_up(std::uint64_t link) { link_ = link; }

std::string Router::link_down(const std::string& reason) {
    link_ = 0;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, q] : pending)
        for (auto& w : q) (void)w.reply.try_send(std::unexpected("disconnected: " + reason));
    subs_.clear();
    return connection_text(reason);
}

bool Router::to_subscribers(const kelvo::Frame& frame, kelvo::Frame* owned) {
    std::erase_if(subs_, [](const Subscriber& s) { return s.sink.receiver_gone(); });
    const auto id = frame.param_id();
    std::size_t last = subs_.size();
    for (std::size_t i = 0; i < subs_.size(); ++i)
        if (subs_[i].ids.contains(id)) last = i;
    if (last == subs_.size()) return false;
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i <= last; ++i) {
        if (!subs_[i].ids.contains(id)) continue;
        Bytes bytes;
        if (i == last && owned) {
            bytes = std::move(*owned).into_bytes();
        } else {
            kelvo::append(bytes, frame.bytes());
        }
        const std::size_t n = bytes.size();
        // Counted before it is sent: the reader may take it (and count it off) at once.
        if (subs_[i].budget) subs_[i].budget->queued += n;
        if (subs_[i].sink.try_send(std::move(bytes)).status != kelvo::detail::ChanStatus::Ok) gone.push_back(i);
    }
    // The receiver has just gone: the subscriber goes too.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) subs_.erase(subs_.begin() + static_cast<std::ptrdiff_t>(*it));
    return true;
}

void Router::route(const kelvo::Frame& frame, std::uint64_t link) { route_frame(frame, nullptr, link); }
void Router::route(kelvo::Frame&& frame, std::uint64_t link) { route_frame(frame, &frame, link); }

void Router::route_frame(const kelvo::Frame& frame, kelvo::Frame* owned, std::uint64_t link) {
    // Only the link that is up now answers requests or feeds subscriptions; a torn-down link's late frames
    // would otherwise pair with requests sent on the new one.
    if (link != 0 && link == link_) {
        if (!subs_.empty() && to_subscribers(frame, owned)) return;
        if (frame.scope() == kelvo::Scope::Response) {
            auto it = pending_.find(frame.param_id());
            if (it != pending_.end()) {
                auto reply = std::move(it->second.front().reply);
                it->second.pop_front();
                if (it->second.empty()) pending_.erase(it);
                // Consumed even when the waiter has gone (its request timed out): the value is then lost.
                (void)reply.try_send(frame.value());
                return;
            }
        }
    }
    auto ev = frame_event(frame);
    // The event holds the frame's text now: the frame goes before the event is handed to the page queue.
    if (owned) (void)std::move(*owned).into_bytes();
    if (ev) emit(ev->name, std::move(ev->payload));
}

void Router::emit(std::string_view name, nlohmann::json payload) const {
    if (!emit_) return;
    try {
        emit_(name, std::move(payload));
    } catch (...) {
        // Emitting never fails the session.
    }
}

std::size_t Router::waiting() const {
    std::size_t n = 0;
    for (const auto& [id, q] : pending_) n += q.size();
    return n;
}

}  // namespace session::detail
