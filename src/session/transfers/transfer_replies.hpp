// Readers of the server's JSON replies to file operations and staging chunks ({err, info, wrotebytes};
// err "0" means success).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/value.hpp"
#include "session/core/vyr_state.hpp"

namespace session {

struct ChunkReply {
    std::string err;
    std::optional<std::uint64_t> wrotebytes;
    std::string info;
};

// Success when err is "0" or missing (a missing err is logged and assumed fine); otherwise
// "{context}: server error {err}: {info}".
Result<void> server_reply(std::string_view context, const kelvo::Value& reply);
ChunkReply parse_chunk_reply(const kelvo::Value& reply);
// An optional "+" then decimal digits only, without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// A reply text compared with a local md5: white space at both ends ignored, capitals taken as small letters.
bool md5_reply_matches(std::string_view reply, std::string_view local_md5);

}  // namespace session
