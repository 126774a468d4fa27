/*
 * Builds the progress messages of a transfer and passes them to the page as JSON text. The tick_
 * functions fill in a TransferTick, and TickChannel serialises it and compares it with the last
 * text before calling the sink.
 */
#include "session/transfers/transfer_tick.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "session/transfers/transfer_limits.hpp"

namespace session {

std::string_view logic_state_text(LogicState s) {
    switch (s) {
        case LogicState::up: return "up";
        case LogicState::down: return "down";
        case LogicState::unknown: return "unknown";
        case LogicState::off: return "off";
    }
    return "unknown";
}

std::string TransferTick::to_json() const {
    nlohmann::ordered_json j;
    j["GetPercentage"] = GetPercentage;
    j["IsEnd"] = IsEnd;
    j["GetError"] = GetError;
    j["GetInfo"] = GetInfo;
    if (status) j["status"] = *status;
    if (logic) j["logic"] = *logic;
    // Peer texts may hold invalid UTF-8; they go out with U+FFFD instead of failing the message.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TransferTick tick_progress(std::uint64_t percent) { return {std::to_string(percent), "false", 0, "", {}, {}}; }

TransferTick tick_done(std::string text) {
    // GetInfo gets a copy first, so that the text can then be moved into status.
    TransferTick t{"100", "true", 0, text, {}, {}};
    t.status = std::move(text);
    return t;
}

TransferTick tick_error(std::string text) { return {"0", "true", 1, std::move(text), "error", {}}; }

TransferTick tick_canceled() { return {"0", "true", 0, "Upload canceled", "canceled", {}}; }

void TickChannel::send(const TransferTick& tick) {
    std::string text = tick.to_json();
    if (text == last_) return;
    // Remembered before the sink is called, so a text the sink refused is not tried again when it
    // repeats.
    last_ = text;
    if (!sink_ || !sink_(std::move(text)))
        common::log::warn(kTransferLog, "transfer: progress channel closed: {}", "the page that owns the channel is gone");
}

void send_tick(TickChannel& channel, const TransferTick& tick) { channel.send(tick); }

std::uint64_t running_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturating avoids a wrapped product, which would make the percentage jump back.
    std::uint64_t product = received > kMax / 100 ? kMax : received * 100;
    std::uint64_t p = product / total;
    // The value 100 is left to the final tick: 3 of 3 bytes gives 99 here.
    return p > 99 ? 99 : p;
}

// With a limit of 256, a three-byte character starting at byte 255 is dropped whole and 255 bytes
// remain. Text within the limit returns early, so peer_text[end] below is a byte that exists.
std::string quote_cut(std::string_view peer_text) {
    if (peer_text.size() <= kTransferLimits.quote_bytes) return std::string(peer_text);
    std::string_view cut = peer_text.substr(0, kTransferLimits.quote_bytes);
    // Do not split a UTF-8 sequence: back off over continuation bytes.
    size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(peer_text[end]) & 0xC0) == 0x80) --end;
    return std::string(peer_text.substr(0, end));
}

}  // namespace session
