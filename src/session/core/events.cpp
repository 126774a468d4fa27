#include "session/core/events.hpp"

#include <charconv>
#include <cmath>

#include "session/core/param_ids.hpp"
#include "session/core/quantum_envelope.hpp"
#include "session/core/vyr_state.hpp"

namespace session {

std::string connection_text(std::string_view reason) {
    if (reason.starts_with("Authentication failed")) return std::string(kConnectionAuthFailed);
    if (reason.starts_with("I/O error")) return "Can Not Reach The Host";
    return "Connection State " + std::string(reason);
}

std::string format_number(double x) {
    if (x == 0) return "0";
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // printf's %g is exactly this form: six significant digits, exponent form below 1e-4 and from 1e6 on
    // (judged after rounding), trailing zeros removed, a two-digit exponent at least. to_chars writes it as
    // the C locale does; printf would take the decimal comma of a German desktop.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

nlohmann::json parameter_event(const kelvo::Frame& frame) {
    auto value = frame.value();
    std::string text;
    if (const auto* f = value.get<kelvo::Value::Float>()) text = format_number(static_cast<double>(f->v));
    else if (const auto* d = value.get<kelvo::Value::Double>()) text = format_number(d->v);
    else if (value.kind() != kelvo::Kind::Unknown && value.kind() != kelvo::Kind::Binary) text = value_text(std::move(value));
    return {{"ParameterID", std::to_string(frame.param_id())},
            {"value", std::move(text)},
            {"frameScope", kelvo::scope_name(frame.scope())}};
}

std::optional<Event> frame_event(const kelvo::Frame& frame) {
    const std::uint32_t id = frame.param_id();
    const std::uint32_t off = id - param::QueryParametersUID;
    // Replies of the server's own services that nobody waits for any more. Off 32 is QueryQuantum: a shift
    // by 32 would be undefined, so the mask only covers 0 to 31.
    constexpr std::uint32_t kIgnored = 0x8081FFDF;
    if (off < 32 && ((kIgnored >> off) & 1u)) return std::nullopt;
    if (id == param::QueryMessage) return Event{kEventMessage, {{"data", value_text(frame.value())}}};
    if (id == param::QueryQuantum) {
        auto value = frame.value();
        const auto* bin = value.get<kelvo::Value::Binary>();
        if (!bin) return std::nullopt;
        auto text = QuantumEnvelope::parse(bin->v);
        if (!text) return std::nullopt;
        return Event{kEventQuantum, {{"message", std::move(*text)}}};
    }
    return Event{kEventParameter, parameter_event(frame)};
}

}  // namespace session
