/*
 * Replaces Xlib's process-wide error handler with one that writes a warning and lets the program
 * go on.
 */
#include "host/x_errors.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace host {
namespace {

#ifdef GDK_WINDOWING_X11
int log_x_error(Display* display, XErrorEvent* error) {
    // XGetErrorText cuts a longer message to this size and terminates it.
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    common::log::warn(common::log_target::kHost, "X protocol error ignored: {} (request {}.{}, serial {})", text,
                      static_cast<int>(error->request_code), static_cast<int>(error->minor_code), error->serial);
    // Xlib ignores this value; returning at all is what keeps the process running.
    return 0;
}
#endif

}  // namespace

void survive_x_errors() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) XSetErrorHandler(log_x_error);
#endif
}

}  // namespace host
