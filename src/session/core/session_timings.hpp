// Every timing of the server session in one place, so tests can run it scaled down.
#pragma once

#include <chrono>
#include <cstdint>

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
    // Transfers (project upload and download, file copy).
    std::chrono::milliseconds file_request{30000};         // file create, chunk, md5 and delete requests
    std::chrono::milliseconds max_size_request{10000};     // QueryDbMaxSize
    std::chrono::milliseconds commit_request{120000};      // QueryDbChange
    std::chrono::milliseconds md5_retry_pause{1000};       // between QueryDbMd5 checks after a commit
    std::chrono::milliseconds upload_keepalive{180000};    // keepalive hold of an upload
    std::chrono::milliseconds logic_poll{2000};            // between logic checks after an upload
    std::chrono::milliseconds logic_start_limits[2]{std::chrono::milliseconds{15000}, std::chrono::milliseconds{40000}};
    std::uint64_t logic_check_secs = 10;                   // limit of each logic check during an upload
    std::chrono::milliseconds transfer_frame_wait{180000}; // silence that ends a download
    std::chrono::milliseconds fast_shell_request{90000};   // size, gzip and md5 commands of the fast download
    std::chrono::milliseconds fast_block_request{180000};  // one block of the fast download
};

}  // namespace session
