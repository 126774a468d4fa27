// What the session state shares with its actor. Internal to the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/channel.hpp"
#include "kelvo/value.hpp"
#include "session/core/vyr_state.hpp"

namespace session::detail {

using ReplyResult = std::expected<kelvo::Value, std::string>;
using ReplySender = kelvo::detail::Sender<ReplyResult>;
using FrameSink = kelvo::detail::Sender<Bytes>;

// The bytes a subscription holds that its reader has not taken yet. Past `limit` the actor stops taking
// the link's frames (so the socket is no longer read) until the reader has taken enough and rung the bell.
struct SubscriptionBudget {
    SubscriptionBudget(std::size_t l, kelvo::detail::Sender<std::monostate> b) : limit(l), bell(std::move(b)) {}
    std::atomic<std::size_t> queued{0};
    const std::size_t limit;
    kelvo::detail::Sender<std::monostate> bell;
    bool over() const { return queued.load() > limit; }
    // The reader took `n` bytes: the actor is woken when that brought the queue back under its limit.
    void taken(std::size_t n) {
        const std::size_t before = queued.fetch_sub(n);
        if (before > limit && before - n <= limit) (void)bell.try_send(std::monostate{});
    }
};

struct SessionCommand {
    enum class Kind { Send, Request, Subscribe, Shutdown };
    Kind kind = Kind::Send;
    Bytes frame;                      // Send, Request
    std::uint32_t param_id = 0;       // Request
    std::optional<ReplySender> reply;  // Request: one-shot
    std::vector<std::uint32_t> ids;   // Subscribe
    std::optional<FrameSink> sink;    // Subscribe: unbounded in count
    std::shared_ptr<SubscriptionBudget> budget;  // Subscribe: bounds the sink in bytes when present
};

// Keepalive holds of one connection, counted and applied under one mutex so a release cannot race a new
// hold and lower the limit under it.
struct HoldCounter {
    std::mutex m;
    std::uint64_t count = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> keepalive_ms;
    std::uint64_t base_ms = 10000;
};

// The live session as the slot holds it.
struct Connection {
    std::uint64_t id = 0;
    CommandSender sender;
    std::shared_ptr<HoldCounter> holds;
    std::shared_ptr<std::atomic<bool>> stop;           // asks the actor to end
    kelvo::detail::Receiver<std::monostate> ended;     // closes when the actor has ended
};

struct Slot {
    std::mutex m;  // held only to take, clone or store the connection
    std::shared_ptr<Connection> conn;
    std::uint64_t last_id = 0;
    std::atomic<bool> connected{false};
    mutable std::mutex host_m;
    std::string board_host;
    // vyr_connect and vyr_disconnect take turns: a one-place queue used as an asynchronous mutex.
    kelvo::detail::Sender<std::monostate> turn_tx;
    kelvo::detail::Receiver<std::monostate> turn_rx;

    // Writes the connected flag only while `id` is the session in the slot.
    void set_connected_if_current(std::uint64_t id, bool value) {
        std::lock_guard lock(m);
        if (conn && conn->id == id) connected.store(value);
    }
};

}  // namespace session::detail
