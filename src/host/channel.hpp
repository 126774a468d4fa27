// A progress channel created by a page (serialised there as "__CHANNEL__:<id>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/core/types.hpp"

namespace host {

class Channel {
public:
    Channel() = default;
    Channel(std::string webview_label, uint64_t id) : label_(std::move(webview_label)), id_(id) {}
    // Bound to the page numbered `page_seen`: messages stop once the view shows another page or is gone.
    Channel(std::string webview_label, uint64_t id, std::shared_ptr<const PageCounter> page, uint64_t page_seen);
    // Delivers one message to the page, in order; callable from any thread.
    void send(const nlohmann::json& message) const;
    // Delivers an already serialised JSON text as the parsed value (key order kept); callable from any
    // thread. False once the view is gone or shows another page (the message is then dropped).
    bool send_text(std::string json_text) const;
    uint64_t id() const { return id_; }
    const std::string& webview_label() const { return label_; }

private:
    bool page_current() const;
    std::string label_;
    uint64_t id_ = 0;
    std::shared_ptr<const PageCounter> page_;
    uint64_t page_seen_ = 0;
};

// Parses "__CHANNEL__:<id>".
std::optional<uint64_t> parse_channel_ref(const nlohmann::json& value);

}  // namespace host
