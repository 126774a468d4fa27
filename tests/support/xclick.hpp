// A real pointer click through the X test extension, as a user's click reaches a view: the engine marks
// what the page does in its handler as the user's doing, which a script of ours cannot fake.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>

namespace test_support {

// Clicks `inset` pixels right of and below the view's top-left corner.
inline void xtest_click(WebKitWebView* view, int inset = 50) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XTestFakeMotionEvent(d, -1, ox + inset, oy + inset, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

}  // namespace test_support
