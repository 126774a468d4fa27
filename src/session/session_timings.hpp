// Every timing of the server session in one place, so tests can run it scaled down.
#pragma once

#include <chrono>

namespace session {

struct SessionTimings {
    // How long vyr_connect waits for a replaced session to end, so its last event comes first.
    std::chrono::milliseconds replaced_actor_wait{5000};
    // The limit of queries, file operations and shell commands without a limit of their own.
    std::chrono::milliseconds default_request{30000};
    // Where the keepalive limit returns when the last hold ends.
    std::chrono::milliseconds keepalive_base{10000};
    // Client timings used by vyr_connect.
    std::chrono::milliseconds heartbeat_interval{3000};
    std::chrono::milliseconds keepalive_timeout{10000};
};

}  // namespace session
