#include "host/clipboard_guard.hpp"

#include <string_view>

#include <webkit2/webkit2.h>

#include "host/scheme_io.hpp"
#include "host/window.hpp"

namespace host {
namespace {

// A document at this address has our origin: a page of ours, a blank or inline document, which takes the
// origin of the page that made it (an outside one was let in, and noted, before it could make any), or a
// blob of ours.
bool own_content(std::string_view uri) {
    return is_own_page_uri(std::string(uri).c_str()) || uri.starts_with("about:") ||
           uri.starts_with("blob:" + std::string(kAppOrigin) + "/");
}

void apply(Window& w) {
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    // The setting reaches the page's process before WebKit acts on the navigation that changed it.
    webkit_settings_set_javascript_can_access_clipboard(settings, w.app_interface && !w.outside_content);
}

}  // namespace

void note_navigation(Window& window, const char* uri) {
    if (!uri || own_content(uri) || window.outside_content) return;
    window.outside_content = true;
    apply(window);
}

void note_main_commit(Window& window) {
    const char* uri = webkit_web_view_get_uri(window.view);
    window.outside_content = !uri || !own_content(uri);
    apply(window);
}

}  // namespace host
