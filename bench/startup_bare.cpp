// The reference for the start-up benchmark: a bare WebKitGTK window whose one page, compiled into the
// program and served from a custom scheme, reports back through a script message; the program then prints
// a report line and exits. bench/startup.py runs it side by side with the real program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>bare</title></head>
<body style="background:#202020;color:#eee">bare view
<script>window.webkit.messageHandlers.report.postMessage('done');</script></body></html>)";

void serve(WebKitURISchemeRequest* req, gpointer) {
    GInputStream* s = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(s);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::printf("bare view report: 1 passed, 0 failed\n");
    std::fflush(stdout);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("GDK_BACKEND", "x11", 1);
    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::report", G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "report");
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1343, 972);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
