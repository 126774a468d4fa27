/*
 * Turns the server's reply texts into values the upload code can branch on. Both readers pick
 * string fields out of the same JSON text, but server_reply gives a verdict with a ready error
 * message, while parse_chunk_reply hands over the raw fields for the caller to judge.
 */
#include "session/transfers/transfer_replies.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "kelvo/text.hpp"
#include "session/core/server_reply.hpp"
#include "session/transfers/transfer_tick.hpp"

namespace session {

Result<void> server_reply(std::string_view context, const kelvo::Value& reply) {
    std::string text = value_text(reply);
    auto err = json_string_field(text, "err");
    if (!err) {
        common::log::warn(kTransferLog, "{}: reply has no `err` field ({}) - assuming success", context,
                          kelvo::quoted(quote_cut(text)));
        return {};
    }
    if (*err == "0") return {};
    auto info = json_string_field(text, "info");
    return std::unexpected(fmt::format("{}: server error {}: {}", context, quote_cut(*err),
                                       info ? quote_cut(*info) : std::string("(no info)")));
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, as unsigned arithmetic would wrap silently:
        // 18446744073709551615 still passes, while a last digit of 6 makes the bound
        // 1844674407370955160, one below v.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

ChunkReply parse_chunk_reply(const kelvo::Value& reply) {
    std::string text = value_text(reply);
    ChunkReply r;
    // A missing err stays an empty string, which a caller comparing with "0" takes as a failure,
    // unlike in server_reply.
    if (auto e = json_string_field(text, "err")) r.err = std::string(*e);
    if (auto i = json_string_field(text, "info")) r.info = std::string(*i);
    if (auto w = json_string_field(text, "wrotebytes")) r.wrotebytes = parse_u64(*w);
    return r;
}

bool md5_reply_matches(std::string_view reply, std::string_view local_md5) {
    // Only the reply is folded, so local_md5 must already be in small letters.
    return common::ascii_lower(common::trim_unicode(reply)) == local_md5;
}

}  // namespace session
