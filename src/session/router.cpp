/*
 * Decides where each incoming frame goes: to matching subscribers, else to the oldest request
 * waiting for its param_id, else out as an event. The methods share pending_, subs_ and link_.
 * link_up() must name the current link before waiters or subscribers get any frame, and
 * link_down() fails every waiter and drops every subscriber.
 */
#include "session/router.hpp"

#include <algorithm>

#include "session/events.hpp"

namespace session::detail {

void Router::add_waiter(std::uint32_t param_id, std::uint64_t seq, ReplySender reply) {
    // route() pairs replies by order alone, not by seq, so waiters must be added in the order
    // their requests are sent.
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
    // An id never keeps an empty queue, because route() takes front() of whatever queue it finds.
    if (q.empty()) pending_.erase(it);
    return reply;
}

void Router::add_subscriber(const std::vector<std::uint32_t>& ids, FrameSink sink) {
    subs_.push_back({std::unordered_set<std::uint32_t>(ids.begin(), ids.end()), std::move(sink)});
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

bool Router::to_subscribers(const kelvo::Frame& frame) {
    std::erase_if(subs_, [](const Subscriber& s) { return s.sink.receiver_gone(); });
    bool matched = false;
    const auto id = frame.param_id();
    for (auto it = subs_.begin(); it != subs_.end();) {
        if (!it->ids.contains(id)) {
            ++it;
            continue;
        }
        matched = true;
        auto bytes = frame.bytes();
        auto r = it->sink.try_send(Bytes(bytes.begin(), bytes.end()));
        // A sink that cannot take the frame at once loses its subscription, yet the frame still
        // counts as matched and so answers no waiter.
        if (r.status != kelvo::detail::ChanStatus::Ok) it = subs_.erase(it);
        else ++it;
    }
    return matched;
}

void Router::route(const kelvo::Frame& frame, std::uint64_t link) {
    // Only the link that is up now answers requests or feeds subscriptions; a torn-down link's late frames
    // would otherwise pair with requests sent on the new one.
    if (link != 0 && link == link_) {
        if (!subs_.empty() && to_subscribers(frame)) return;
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
    // Frames from an older link also get here: with link 2 up, a response from link 1 skips the
    // block above and can still become an event.
    if (auto ev = frame_event(frame)) emit(ev->name, ev->payload);
}

void Router::emit(std::string_view name, const nlohmann::json& payload) const {
    if (!emit_) return;
    try {
        emit_(name, payload);
    } catch (...) {
        // Emitting never fails the session.
    }
}

std::size_t Router::waiting() const {
    std::size_t n = 0;
    // Counts waiters, not ids: two on id 7 and one on id 9 give 3.
    for (const auto& [id, q] : pending_) n += q.size();
    return n;
}

}  // namespace session::detail
