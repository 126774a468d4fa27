// Copying a local file to the server under a name of the page's choice, in chunks, checked by MD5.
#pragma once

#include <asio/awaitable.hpp>

#include "session/transfers/transfer_support.hpp"
#include "session/transfers/transfer_tick.hpp"

namespace session {

// The whole command; its messages (CopyProgress) go to the sink.
asio::awaitable<void> run_copy(TransferEnv env, LocalPath source, std::string name, ProgressSink sink);

// {"copied":..,"length":..,"percent":..,"status":"copy in progress"}, keys sorted.
std::string copy_progress_json(std::uint64_t copied, std::uint64_t length);

}  // namespace session
