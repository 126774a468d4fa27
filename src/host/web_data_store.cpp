// Private, non-persistent web data stores for windows that show outside pages, and closing a window by label.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/app.hpp"
#include "host/downloads.hpp"
#include "host/runtime.hpp"

namespace host {

WebDataStore::~WebDataStore() {
    WebKitWebContext* context = context_;
    if (on_main_thread()) {
        g_object_unref(context);
        return;
    }
    post_to_main([context] { g_object_unref(context); });
}

std::shared_ptr<WebDataStore> App::private_data_store() {
    // An ephemeral context keeps everything in memory and shares nothing with any other context; our
    // schemes are registered on the application's context only, so its pages can never reach them. Its
    // windows have no app interface, so the download guard refuses every download they start.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    guard_downloads(context, windows_, config_.downloads_folder);
    return std::make_shared<WebDataStore>(context);
}

bool App::destroy_window(std::string_view label) {
    Window* w = window(label);
    if (!w) return false;
    gtk_widget_destroy(GTK_WIDGET(w->gtk));
    return true;
}

}  // namespace host
