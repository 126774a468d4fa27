// The progress message of project uploads and downloads, and how it reaches the page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_targets.hpp"

namespace session {

inline constexpr std::string_view kTransferLog = common::log_target::kVyrTransfer;
inline constexpr std::string_view kCommandsLog = common::log_target::kVyrCommands;

// What the server's logic did after an upload.
enum class LogicState { up, down, unknown, off };
std::string_view logic_state_text(LogicState s);

struct TransferTick {
    std::string GetPercentage;
    std::string IsEnd;
    std::uint32_t GetError = 0;
    std::string GetInfo;
    std::optional<std::string> status;
    std::optional<std::string> logic;

    // Compact JSON, keys in field order, absent optionals left out.
    std::string to_json() const;
    bool operator==(const TransferTick&) const = default;
};

TransferTick tick_progress(std::uint64_t percent);
TransferTick tick_done(std::string text);
TransferTick tick_error(std::string text);
TransferTick tick_canceled();

// A progress channel as the transfers see it: takes one serialised JSON text, false once the page that
// owns the channel is gone.
using ProgressSink = std::function<bool(std::string json_text)>;

// The channel of one transfer. A tick whose text equals the one sent just before it is not sent again
// (progress moves in whole percents while data moves in small pieces); the first and the final tick
// always differ from their neighbours, so they are never dropped.
class TickChannel {
public:
    explicit TickChannel(ProgressSink sink) : sink_(std::move(sink)) {}
    void send(const TransferTick& tick);

private:
    ProgressSink sink_;
    std::string last_;
};

// Sends one tick; a closed channel logs a warning and the transfer goes on.
void send_tick(TickChannel& channel, const TransferTick& tick);

// received × 100 / total in integer arithmetic (a product past 64 bits saturates), at most 99; 0 while
// total is 0.
std::uint64_t running_percent(std::uint64_t received, std::uint64_t total);

std::string quote_cut(std::string_view peer_text);

}  // namespace session
