// Every time limit and delay of the web requests, downloads, updater and openers, in one place so tests
// can run them scaled down.
#pragma once

#include <chrono>

namespace desktop {

struct Timing {
    std::chrono::milliseconds web_total{20000};          // web_get, web_post, the online check
    std::chrono::milliseconds download_connect{20000};   // download_file
    std::chrono::milliseconds download_total{600000};
    std::chrono::milliseconds update_connect{20000};
    std::chrono::milliseconds update_head{60000};        // no answer from the update server
    std::chrono::milliseconds update_stall{60000};       // no piece of the body for this long
    std::chrono::milliseconds update_progress{250};      // at most one progress message per span
    std::chrono::milliseconds exit_delay{600};           // before exit or restart after an install
    std::chrono::milliseconds launcher_wait{250};        // a detached launcher that fails within this fails
};

// The process's values; tests may change them before the code under test runs.
Timing& timing();

}  // namespace desktop
