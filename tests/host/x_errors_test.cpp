#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "host/x_errors.hpp"
#include "support/xvfb.hpp"

// GDK ends the process on an X error that no trap expects; with the handler the error is logged and the
// program goes on, and GDK's own traps still see the errors they expect.
TEST(XErrors, UnexpectedErrorIsLoggedNotFatal) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    EXPECT_EXIT(
        {
            common::log::init_with("warn", false);
            if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
            // The toolkit may already be up on another test's display: this server becomes the default.
            GdkDisplay* display = gdk_display_open(x.display().c_str());
            if (!display) std::_Exit(3);
            gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
            host::survive_x_errors();
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_widget_realize(w);
            // Bigger than any request the server accepts: BadLength.
            std::string huge(16u << 20, 'x');
            gtk_window_set_title(GTK_WINDOW(w), huge.c_str());
            gdk_display_sync(display);
            Display* xd = GDK_DISPLAY_XDISPLAY(display);
            gdk_x11_display_error_trap_push(display);
            XMapWindow(xd, 0x7ffffff0);  // no such window
            if (gdk_x11_display_error_trap_pop(display) != BadWindow) std::_Exit(4);
            gtk_window_set_title(GTK_WINDOW(w), "still here");
            gdk_display_sync(display);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "X protocol error ignored: BadLength");
}
