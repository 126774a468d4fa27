// The server-side half of the project upload: is it needed, staging the file in chunks, the commit.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "session/transfers/transfer_support.hpp"
#include "session/transfers/transfer_tick.hpp"

namespace session {

inline constexpr std::string_view kStagingName = ".pokayoka";

// What the check before the upload found: whether the server needs the file, and the file's md5 as the
// check read it, the one digest of the upload.
struct Preflight {
    bool needed = true;
    std::string md5;
};

asio::awaitable<Result<Preflight>> upload_preflight(const TransferEnv& env, const LocalPath& path);
// Sends the file under the staging name without hashing it again: the server's md5 of the staged bytes
// must be `md5`, the digest the check took, or nothing may be committed ("... - transfer not verified").
// Stops with "Upload canceled" when the upload's cancel flag is seen before a chunk.
asio::awaitable<Result<void>> upload_stage(const TransferEnv& env, const LocalPath& path, const std::string& md5,
                                           TickChannel& ch);
asio::awaitable<Result<void>> upload_commit(const TransferEnv& env, const std::string& md5);
// Whether QueryDbMd5 reports `expected` within `attempts` tries, a pause between tries.
asio::awaitable<bool> query_db_md5(const TransferEnv& env, const std::string& expected, int attempts);

}  // namespace session
