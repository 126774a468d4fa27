// The project upload: preflight, the server's logic stopped, staging and commit, the logic brought back,
// one final tick; and its cancellation.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "session/transfers/transfer_support.hpp"
#include "session/transfers/transfer_tick.hpp"

namespace session {

struct UploadOptions {
    std::uint64_t check_timeout_secs = 10;
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(2);
    std::chrono::nanoseconds start_limits[2] = {std::chrono::seconds(15), std::chrono::seconds(40)};
    static UploadOptions from(const SessionTimings& t);
};

asio::awaitable<TransferTick> upload_task(const TransferEnv& env, const LocalPath& path, TickChannel& ch,
                                          const UploadOptions& options);
// The whole command: refused (logged, nothing sent) while another upload runs; otherwise the upload and
// its final tick on the channel.
asio::awaitable<void> run_upload(TransferEnv env, LocalPath path, ProgressSink sink);
// Asks a running upload to stop; whether one was running.
bool request_upload_cancel();

}  // namespace session
