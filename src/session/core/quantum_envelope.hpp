// The envelope that plug-in commands and their replies travel in (the Binary value of QueryQuantum):
// a 21-byte header with length and check, the payload and the payload's check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace session {

// CRC-16/ARC (poly 0x8005 reflected, init 0, no final XOR).
std::uint16_t crc16_arc(std::span<const std::uint8_t> bytes);

struct QuantumEnvelope {
    static std::vector<std::uint8_t> build(std::span<const std::uint8_t> payload);
    // The payload as text (invalid UTF-8 replaced, cut at the first NUL), or none when a check fails.
    static std::optional<std::string> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace session
