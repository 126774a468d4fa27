// Byte-level helpers of the transfers: the staging-chunk payload and the boolean environment switch.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "common/md5.hpp"
#include "kelvo/frame.hpp"
#include "kelvo/value.hpp"

namespace session {

using common::md5_hex;
using common::Md5Stream;

// One byte holding the name's length (its low 8 bits), the name, the data; as a Binary value.
kelvo::Value chunk_payload(std::string_view name, std::string_view data);
// The whole frame of `scope` and `param_id` carrying chunk_payload(name, data), built with one copy of the
// data (into a recycled buffer) instead of two.
kelvo::Bytes chunk_frame(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                         std::string_view data);
// The same frame up to the name, with room reserved for `data_len` data bytes that the caller appends
// (read straight from a file, for instance).
kelvo::Bytes chunk_frame_head(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                              std::size_t data_len);

// The environment switch: 1/on/yes/true and 0/no/off/false (trimmed, any case); anything else, an unset
// variable or one that is not UTF-8 gives the default (absent: false).
bool env_flag(const char* name, std::optional<bool> fallback = std::nullopt);

}  // namespace session
