// A command from a page on its way to its handler: the link opener of the injected script, the host's own
// plug-in commands, then the application's commands.
#include <exception>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "common/text.hpp"
#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/plugin_commands.hpp"

namespace host {
namespace {

// The injected script's link opener: web, mail and phone addresses only, in the desktop's default handler.
constexpr std::string_view kOpenLinkCommand = "__qm_open_link";

void open_link(const Invocation& inv) {
    const auto& p = inv.payload;
    std::string url = p.is_object() && p.contains("url") && p["url"].is_string() ? p["url"].get<std::string>() : "";
    char* scheme = g_uri_parse_scheme(url.c_str());
    const std::string sch = common::ascii_lower(scheme ? scheme : "");
    g_free(scheme);
    if (sch != "http" && sch != "https" && sch != "mailto" && sch != "tel") {
        inv.responder.reject("only web, mail and phone addresses are opened");
        return;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string msg = err ? err->message : "failed";
        if (err) g_error_free(err);
        inv.responder.reject("open link: " + msg);
        return;
    }
    inv.responder.resolve(nullptr);
}

}  // namespace

void App::dispatch(Invocation&& inv) {
    if (inv.command == kOpenLinkCommand) {
        open_link(inv);
        return;
    }
    if (inv.command.starts_with("plugin:")) {
        Window* w = window(inv.webview_label);
        auto ok = check_plugin_command(inv.command, inv.webview_label, w != nullptr);
        if (!ok) {
            inv.responder.reject(ok.error());
            return;
        }
        run_plugin_command(*this, w, std::move(inv));
        return;
    }
    std::string name = inv.command;
    Responder responder = inv.responder;
    bool handled = false;
    if (command_) {
        try {
            handled = command_(std::move(inv));
        } catch (const std::exception& e) {
            responder.reject(std::string(e.what()));
            return;
        }
    }
    if (!handled) responder.reject("Command " + name + " not found");
}

}  // namespace host
