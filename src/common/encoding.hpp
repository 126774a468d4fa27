// Strict base64 (RFC 4648 standard alphabet, "=" padding) and hexadecimal codecs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common {

std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical padded base64: symbols outside the alphabet (white space included), a
// length that is not a multiple of 4, bad or excess padding, and set bits in the unused tail of the last
// symbol. The error text describes the fault and names its offset.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal text of the bytes.
std::string hex_encode(std::string_view bytes);
// Two digits per byte (0-9, a-f, A-F), first digit high; nothing else allowed.
std::expected<std::string, std::string> hex_decode(std::string_view text);

}  // namespace common
