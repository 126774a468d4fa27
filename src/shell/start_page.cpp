/*
 * Builds a script call carrying the start-up facts as JSON and runs it in the web view after each
 * finished load of a page from the application's own origin. The script is built once and kept by
 * the signal connection, so later loads receive the same facts.
 */
#include "shell/start_page.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "host/app.hpp"
#include "host/core/types.hpp"

namespace shell {
namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string_view own = host::kAppOrigin;
    // The character after the origin must be a slash; a prefix test alone would also accept a
    // longer host name that merely begins with the origin. Reading that character is valid even
    // when the address ends there, as it is then the terminating null.
    if (!uri || !std::string_view(uri).starts_with(own) || uri[own.size()] != '/') return;
    const auto* script = static_cast<const std::string*>(data);
    webkit_web_view_evaluate_javascript(view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace

std::string start_page_facts_script(const roots::Roots& roots, const std::optional<std::string>& data_root_problem) {
    nlohmann::json facts = {
        {"html", common::lossy_utf8(roots.html)},
        {"dataRoot", common::lossy_utf8(roots.data)},
        {"problem", data_root_problem ? nlohmann::json(common::lossy_utf8(*data_root_problem)) : nlohmann::json()},
    };
    // ASCII only, so no character can end the script's string or line early.
    return "window.qmStartPage && window.qmStartPage(" + facts.dump(-1, ' ', true) + ");";
}

// The connection owns the heap copy of the script, and the destroy callback deletes it when the
// handler is disconnected or the view goes away.
void pass_facts_after_each_load(host::Window& window, std::string script) {
    g_signal_connect_data(window.view, "load-changed", G_CALLBACK(on_load_changed), new std::string(std::move(script)),
                          [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags{});
}

}  // namespace shell
