/*
 * Builds the frames the client sends on its own account and runs the login exchange on a connected
 * socket. login writes the credentials, reads one header's worth of bytes and, if they are all
 * zero, reads the real header after them. read_auth_response then checks that header, reads the
 * payload it announces and turns it into a UID or an error. Each read has its own time limit from
 * the config, and a failure at any step ends the login with an error value.
 */
#include "login.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
#include "kelvo/text.hpp"
#include "net.hpp"

namespace kelvo::detail {

namespace log = common::log;
namespace {
// Awaited operations return their error code as part of a tuple instead of throwing it.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto T = kClientLogTarget;
}  // namespace

// The separator is scrambled like the rest: user "a", password "b" and scramble 0x01 give 60 7D
// 63.
std::vector<std::uint8_t> login_payload(const std::string& user, const std::string& password, std::uint8_t scramble) {
    std::vector<std::uint8_t> out;
    out.reserve(user.size() + 1 + password.size());
    for (char c : user) out.push_back(static_cast<std::uint8_t>(c) ^ scramble);
    out.push_back(static_cast<std::uint8_t>('|') ^ scramble);
    for (char c : password) out.push_back(static_cast<std::uint8_t>(c) ^ scramble);
    return out;
}

Frame login_frame(const ClientConfig& config, std::uint32_t param_id) {
    Frame f = Frame::make(Scope::Write);
    f.set_param_id(param_id);
    return std::move(f).with_value(Value::Binary{login_payload(config.user, config.password, config.login_scramble)});
}

// Needs the UID from the monitor login, so it can be built only after both sockets are logged in;
// Supervisor::attempt sends it on the command socket.
Frame relation_frame(std::uint32_t monitor_uid) {
    Frame f = Frame::make(Scope::Write);
    f.set_param_id(kParamRelation);
    return std::move(f).with_value(Value::ULong{monitor_uid});
}

// keepalive_loop queues this once the link has been quiet for longer than its interval, and skips
// it when the write queue is full.
Frame heartbeat_frame() {
    Frame f = Frame::make(Scope::Read);
    f.set_param_id(kParamHeartbeat);
    return std::move(f).with_value(Value::Byte{0});
}

asio::awaitable<std::expected<std::uint32_t, KelvoError>> login(asio::ip::tcp::socket& socket, std::uint32_t param_id,
                                                                const ClientConfig& config) {
    Frame frame = login_frame(config, param_id);
    // The value carries the scrambled credentials: only the header part is ever logged.
    if (log::enabled(log::Level::trace, T))
        log::trace(T, "[Kelvo] Login frame (paramID=0x{:04X}): {}", param_id, frame.header_text());
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(frame.bytes().data(), frame.bytes().size()),
                                                     use_tuple);
    (void)written;
    if (wec) co_return std::unexpected(KelvoError::io(wec));

    Header header{};
    auto r = co_await read_exact(socket, header, config.auth_preamble_timeout);
    if (r.outcome == ReadOutcome::Timeout)
        co_return std::unexpected(KelvoError::disconnected("timeout waiting for auth preamble"));
    if (r.outcome == ReadOutcome::Error) co_return std::unexpected(KelvoError::io(r.ec));

    // An all-zero block holds no response, so the same buffer is filled again with the header that
    // follows it.
    if (std::all_of(header.begin(), header.end(), [](auto b) { return b == 0; })) {
        log::trace(T, "[Kelvo] Auth preamble (9\u00D70x00) received and discarded");
        r = co_await read_exact(socket, header, config.auth_response_timeout);
        if (r.outcome == ReadOutcome::Timeout)
            co_return std::unexpected(KelvoError::disconnected("timeout waiting for auth response"));
        if (r.outcome == ReadOutcome::Error) co_return std::unexpected(KelvoError::io(r.ec));
    } else {
        // These bytes are already taken off the socket, so they are passed on as the response
        // header rather than read again.
        log::debug(T, "[Kelvo] Unexpected preamble (non-zero): {} - trying as auth response", hex_list(header));
    }
    auto response = co_await read_auth_response(socket, header, config);
    co_return response;
}

// The caller has already consumed the header, so the socket must stand at the first payload byte.
asio::awaitable<std::expected<std::uint32_t, KelvoError>> read_auth_response(asio::ip::tcp::socket& socket,
                                                                             const Header& header,
                                                                             const ClientConfig& config) {
    // Decoded against the auth ceiling, so an oversized length is refused before its payload area exists.
    auto frame = Frame::decode_header(header, kMaxAuthPayload);
    // Only a bad checksum ends here. A header refused for its size goes on to the length checks
    // below, which name the size.
    if (!frame && frame.error() == HeaderError::BadChecksum) {
        log::debug(kFrameLogTarget, "[Frame] invalid checksum");
        co_return std::unexpected(KelvoError::invalid_frame("bad checksum on auth response: " + hex_list(header)));
    }
    // Read the announced length from the header itself so an oversized one is reported with its size.
    std::uint32_t n = 0;
    // The type code straddles two bytes: its low half is the high nibble of header[0], its high
    // half the low nibble of header[1]. For 12 83 that is 3 * 16 + 1 = 0x31. Only big codes carry
    // the little-endian length in bytes 4 to 7; for others n stays 0 and is refused as too short.
    if (is_big_code(static_cast<std::uint8_t>((header[1] & 0x0F) * 16 + (header[0] >> 4))))
        n = std::uint32_t(header[4]) | std::uint32_t(header[5]) << 8 | std::uint32_t(header[6]) << 16 |
            std::uint32_t(header[7]) << 24;
    if (frame && log::enabled(log::Level::debug, T)) {
        // The payload is not read yet: its area (left uninitialised by the decoder) shows as zeros.
        std::ranges::fill(frame->payload(), std::uint8_t{0});
        log::debug(T, "[Kelvo] Auth response header: {}", frame->to_text());
    }
    // Five bytes are one status byte and four UID bytes. The minimum holds for refusals too, as
    // the status is not known yet.
    if (n < 5) co_return std::unexpected(KelvoError::invalid_frame(fmt::format("auth response payload too short: {}b (need 5)", n)));
    if (n > kMaxAuthPayload)
        co_return std::unexpected(KelvoError::invalid_frame(
            fmt::format("auth response payload too large: {}b (limit {})", n, kMaxAuthPayload)));

    // The length is bounded by now, so the peer cannot make this allocation exceed
    // kMaxAuthPayload.
    std::vector<std::uint8_t> payload(n);
    auto r = co_await read_exact(socket, payload, config.auth_payload_timeout);
    if (r.outcome == ReadOutcome::Timeout)
        co_return std::unexpected(KelvoError::disconnected("timeout reading auth payload"));
    if (r.outcome == ReadOutcome::Error) co_return std::unexpected(KelvoError::io(r.ec));
    log::debug(T, "[Kelvo] Auth response payload: {}", hex_list(payload));

    std::uint8_t status = payload[0];
    if (status == 0) {
        // The UID is little-endian: payload 00 2A 01 00 00 gives 0x012A, which is 298.
        std::uint32_t uid = std::uint32_t(payload[1]) | std::uint32_t(payload[2]) << 8 |
                            std::uint32_t(payload[3]) << 16 | std::uint32_t(payload[4]) << 24;
        log::info(T, "[Kelvo] Auth response: payload[0..4] = {} \u2192 OK, UID = {}", hex_list(payload), uid);
        log::info(T, "[Kelvo] Authenticated! UID = {}", uid);
        co_return uid;
    }
    // Reported as auth_failed like the other non-zero codes; Supervisor::run does not retry after
    // an AuthFailed error.
    if (status == 1) co_return std::unexpected(KelvoError::auth_failed("server: max clients reached"));
    log::info(T, "[Kelvo] Auth response: payload[0..4] = {}", hex_list(payload));
    co_return std::unexpected(KelvoError::auth_failed(fmt::format("server: auth failed (status=0x{:02X})", status)));
}

}  // namespace kelvo::detail
