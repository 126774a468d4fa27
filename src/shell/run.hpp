// Process start-up: environment fixes, logging, TLS, the configuration, the application and its loop.
#pragma once

namespace shell {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER when the NVIDIA driver is present, and GDK_BACKEND=x11.
void fix_environment();
// Never returns: ends the process with the event loop's exit code.
[[noreturn]] void run();

}  // namespace shell
