/*
 * Reads channel references sent by pages and sends messages back as script calls on the main
 * thread. A channel bound to a page compares the page counter with the number it was given, when
 * sending and again just before the script runs, because the view may change pages in between.
 */
#include "host/channel.hpp"

#include <string_view>

#include "host/app.hpp"
#include "host/js_text.hpp"
#include "host/runtime.hpp"

namespace host {

std::optional<uint64_t> parse_channel_ref(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    // At least one and at most 19 digits are accepted: 9999999999999999999 is below 2^64, so the
    // sum cannot overflow.
    if (!std::string_view(s).starts_with(prefix) || s.size() == prefix.size() || s.size() > prefix.size() + 19)
        return std::nullopt;
    uint64_t id = 0;
    for (std::size_t i = prefix.size(); i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        id = id * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return id;
}

Channel::Channel(std::string webview_label, uint64_t id, std::shared_ptr<const PageCounter> page, uint64_t page_seen)
    : label_(std::move(webview_label)), id_(id), page_(std::move(page)), page_seen_(page_seen) {}

// A channel without a counter is bound to no page and counts as current.
bool Channel::page_current() const { return !page_ || page_->value.load() == page_seen_; }

void Channel::send(const nlohmann::json& message) const { send_text(js_value(message)); }

bool Channel::send_text(std::string json_text) const {
    App* app = App::instance();
    if (!app || !page_current()) return false;
    // The text is a JSON value, which is also a JavaScript expression; the page gets it parsed, members in
    // the order the sender wrote them.
    std::string script = "window.__QM__&&window.__QM__._channel(" + std::to_string(id_) + "," + json_text + ")";
    post_to_main([app, self = *this, script = std::move(script)] {
        if (self.page_current()) app->evaluate(self.label_, script);
    });
    // True means posted; a page change before the main loop's turn still drops the message.
    return true;
}

}  // namespace host
