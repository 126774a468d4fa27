// The compressed chunks that server shell commands print (base64 of gzip), read back with a bound.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace session {

// Base64 (white space anywhere ignored) of gzip data, decompressed. Decompression stops with an error as
// soon as the output would pass `max_bytes`, so a small text cannot expand without bound.
std::expected<std::string, std::string> decode_chunk(std::string_view text, std::size_t max_bytes);
// Gzip data decompressed, with the same bound and errors as decode_chunk's last step.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t max_bytes);

}  // namespace session
