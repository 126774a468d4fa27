/*
 * Builds and checks the envelope around plug-in payloads, with little-endian numbers and a
 * separate CRC for header and payload. build fills the header before computing its check, then
 * appends the payload and its own. parse verifies in the same order, so the length is used only
 * after the header's check has passed.
 */
#include "session/core/quantum_envelope.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace session {

namespace {
constexpr std::size_t kHeader = 21;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
}  // namespace

std::uint16_t crc16_arc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (auto b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::vector<std::uint8_t> QuantumEnvelope::build(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    // An empty payload has no check of its own: 0 bytes give 21, 3 bytes give 26.
    std::vector<std::uint8_t> out(kHeader + (n ? n + 2 : 0), 0);
    out[12] = 1;
    for (int i = 0; i < 4; ++i) out[15 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) >> (8 * i));
    // The check covers bytes 0 to 18, so every header field must be written before it.
    put16(out, 19, crc16_arc(std::span(out).first(19)));
    if (n) {
        std::copy(payload.begin(), payload.end(), out.begin() + kHeader);
        put16(out, kHeader + n, crc16_arc(payload));
    }
    return out;
}

std::optional<std::string> QuantumEnvelope::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeader) return std::nullopt;
    const auto* p = bytes.data();
    if (crc16_arc(bytes.first(19)) != le16(p + 19)) return std::nullopt;
    if (le16(p + 13) != 0) return std::nullopt;
    // Held in 64 bits so that adding 23 (header plus payload check) can't wrap for a length near
    // 2^32.
    std::uint64_t n = le32(p + 15);
    // An envelope built from an empty payload therefore parses as none.
    if (n == 0) return std::nullopt;
    if (bytes.size() < 23 + n) return std::nullopt;
    auto payload = bytes.subspan(kHeader, static_cast<std::size_t>(n));
    if (crc16_arc(payload) != le16(p + kHeader + n)) return std::nullopt;
    auto text = common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace session
