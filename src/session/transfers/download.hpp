// The project download: the server's download stream, or the fast way over shell commands with the
// stream as its fallback.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "session/transfers/part_file.hpp"
#include "session/transfers/transfer_support.hpp"
#include "session/transfers/transfer_tick.hpp"

namespace session {

inline constexpr const char* kFastDownloadVar = "VYR_EXPERIMENTAL_DOWNLOAD";
inline constexpr std::string_view kRemoteDbPath = "/home/quorvel/vyr/bin/data/db/kelvo.db";

// The whole command: one download per destination, the fast way when switched on, final tick on errors.
asio::awaitable<void> run_download(TransferEnv env, LocalPath dest, std::optional<bool> fast, ProgressSink sink);

// Both send their own success tick.
asio::awaitable<Result<void>> download_protocol(const TransferEnv& env, const LocalPath& dest, TickChannel& ch);
asio::awaitable<Result<void>> download_fast(const TransferEnv& env, const LocalPath& dest, TickChannel& ch);

// The next frame of a download's subscription within `limit`.
asio::awaitable<Result<Bytes>> wait_transfer_frame(FrameSubscription& sub, std::chrono::nanoseconds limit);

}  // namespace session
