// The one task per server session that owns the protocol client: it takes the session's commands and the
// client's events and alone decides where each incoming frame goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "kelvo/channel.hpp"
#include "kelvo/client.hpp"
#include "session/core/session_detail.hpp"
#include "common/log_targets.hpp"

namespace session::detail {

inline constexpr std::string_view kSessionLogTarget = common::log_target::kVyr;

struct ActorParts {
    Emitter emit;
    std::shared_ptr<kelvo::KelvoClient> client;
    kelvo::detail::Receiver<SessionCommand> commands;
    // Rung after every command queued, every event the client queues and every finished hand-over.
    kelvo::detail::Receiver<std::monostate> bell_rx;
    kelvo::detail::Sender<std::monostate> bell_tx;
    std::shared_ptr<Slot> slot;  // the connected flag, written only while this session is the slot's
    std::uint64_t session_id = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    kelvo::detail::Sender<std::monostate> ended;  // dropped when the actor ends
};

asio::awaitable<void> session_actor(ActorParts parts);

}  // namespace session::detail
