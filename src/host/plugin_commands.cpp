/*
 * Answers the plug-in commands that the host carries out itself. The entry point splits the
 * command text into a family and a command, and the matching branch answers through the
 * invocation's responder; what no branch takes falls through to one rejection at the end. The
 * window getters and path helpers return JSON null for a command they do not know, which is what
 * lets it fall through. The message dialog answers later, from its response signal; the other
 * commands are answered before the call returns. Windows are read and changed through GTK
 * directly, so this belongs on the GTK main thread.
 */
#include "host/plugin_commands.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

namespace host {
namespace {

using json = nlohmann::json;

// A payload that is no object, a missing key and a value that is no string all give the empty
// text, so callers cannot tell them from an argument sent empty.
std::string str_arg(const json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// The window a window/webview getter is about: the "label" argument when given, else the caller's.
Window* target_window(App& app, Window* caller, const json& payload) {
    // A label that was given but finds no window is not replaced by the caller; callers must check
    // the result for null.
    std::string label = str_arg(payload, "label");
    return label.empty() ? caller : app.window(label);
}

// A widget has no GdkWindow until it is realized; until then each flag reads as not set.
bool state_has(GtkWindow* w, GdkWindowState flag) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    return gw && (gdk_window_get_state(gw) & flag);
}

json window_getter(const std::string& cmd, Window& w) {
    GtkWindow* g = w.gtk;
    // GTK returns NULL for a window without a title, and a JSON string cannot be built from that.
    if (cmd == "title") return gtk_window_get_title(g) ? gtk_window_get_title(g) : "";
    if (cmd == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(g));
    if (cmd == "is_minimized") return state_has(g, GDK_WINDOW_STATE_ICONIFIED);
    if (cmd == "is_fullscreen") return state_has(g, GDK_WINDOW_STATE_FULLSCREEN);
    if (cmd == "is_focused") return static_cast<bool>(gtk_window_is_active(g));
    if (cmd == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(g));
    if (cmd == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(g));
    if (cmd == "is_visible") return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(g)));
    if (cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled") return true;
    if (cmd == "is_always_on_top") return false;
    if (cmd == "scale_factor") return gtk_widget_get_scale_factor(GTK_WIDGET(g));
    // GTK counts in logical pixels, so the size is multiplied by the scale factor: 800 x 600 at
    // scale 2 is reported as 1600 x 1200.
    if (cmd == "inner_size" || cmd == "outer_size") {
        int wd = 0, ht = 0;
        gtk_window_get_size(g, &wd, &ht);
        int s = gtk_widget_get_scale_factor(GTK_WIDGET(g));
        return json{{"width", wd * s}, {"height", ht * s}};
    }
    if (cmd == "inner_position" || cmd == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(g, &x, &y);
        return json{{"x", x}, {"y", y}};
    }
    if (cmd == "theme") {
        // g_object_get writes a gboolean, which is an int, through this pointer; a C++ bool would
        // be too small for it.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? "dark" : "light";
    }
    // Null is the real answer here. run_plugin_command names the same two commands to tell it from
    // an unknown getter, so the two lists must agree.
    if (cmd == "activity_name" || cmd == "scene_identifier") return nullptr;
    return json();  // not reached for the listed getters
}

void show_message(Window* parent, const json& payload, const Responder& responder) {
    std::string message = toolkit_text(str_arg(payload, "message"));
    std::string title = toolkit_text(str_arg(payload, "title"));
    bool cancel = str_arg(payload, "kind") == "ok-cancel";
    // The message goes in as the argument of "%s", so a percent sign in it is shown and not read
    // as a format.
    GtkWidget* dlg = gtk_message_dialog_new(parent ? parent->gtk : nullptr,
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), "OK", GTK_RESPONSE_OK);
    if (cancel) gtk_dialog_add_button(GTK_DIALOG(dlg), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
    // The dialog outlives this call, so it gets its own copy of the responder. The signal
    // connection owns that copy and deletes it once the dialog is destroyed.
    auto* held = new Responder(responder);
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // Cancel and closing the dialog by other means both resolve to false; only the OK
            // button gives true.
            static_cast<Responder*>(data)->resolve(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Responder*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(dlg);
}

// Works on the text alone and never looks at the file system. Null means an unknown command, or a
// join without an array of paths.
json path_command(const std::string& cmd, const json& payload) {
    std::string path = str_arg(payload, "path");
    if (cmd == "basename") {
        // GLib returns a newly allocated string, which is copied and then freed with g_free.
        char* b = g_path_get_basename(path.c_str());
        std::string r(b);
        g_free(b);
        return r;
    }
    if (cmd == "dirname") {
        char* d = g_path_get_dirname(path.c_str());
        std::string r(d);
        g_free(d);
        return r;
    }
    if (cmd == "extname") {
        auto slash = path.rfind('/');
        auto dot = path.rfind('.');
        // "/a/b.tar.gz" gives "gz". "/x.d/file" gives nothing, as the dot lies before the last
        // slash, and neither does "/a/.rc", whose dot starts the name. Without a slash, npos + 1
        // wraps to 0, so the same test covers ".rc".
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return "";
        return path.substr(dot + 1);
    }
    if (cmd == "is_absolute") return g_path_is_absolute(path.c_str()) != FALSE;
    // An absolute part discards what came before it: "/a", "b", "/c", "d" grows to "/a/b",
    // restarts at "/c" and ends as "/c/d". Parts that are not strings are skipped, and "." or ".."
    // stay as written.
    if (cmd == "join" && payload.is_object() && payload.contains("paths") && payload["paths"].is_array()) {
        std::string out;
        for (const auto& p : payload["paths"]) {
            if (!p.is_string()) continue;
            std::string s = p.get<std::string>();
            if (s.starts_with("/")) out = s;
            else if (out.empty() || out.ends_with("/")) out += s;
            else out += "/" + s;
        }
        return out;
    }
    return json();
}

std::atomic<uint64_t> g_listener_ids{1};

}  // namespace

void run_plugin_command(App& app, Window* caller, Invocation&& inv) {
    const std::string& full = inv.command;
    auto bar = full.find('|');
    // The first seven characters are skipped: with the bar at index 13, the family is the 13 - 7 =
    // 6 characters from index 7 and the command starts at 14. Without a bar the command is empty.
    // A text shorter than seven characters makes substr throw.
    std::string family = full.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string cmd = bar == std::string::npos ? std::string() : full.substr(bar + 1);
    const json& p = inv.payload;
    const Responder& r = inv.responder;

    if (family == "event") {
        if (cmd == "listen") {
            // A handler sent by the page comes back as the listener's id; a number is drawn from
            // the counter only when there is none.
            r.resolve(p.is_object() && p.contains("handler") ? p["handler"] : json(g_listener_ids++));
            return;
        }
        if (cmd == "unlisten") {
            r.resolve(nullptr);
            return;
        }
        if (cmd == "emit" || cmd == "emit_to") {
            // Operator [] on a const JSON object requires that the key exists, so contains is
            // asked first.
            json payload = p.is_object() && p.contains("payload") ? p["payload"] : json();
            std::string event = str_arg(p, "event");
            if (cmd == "emit") app.emit(event, payload);
            else {
                // The target may be plain text or an object with a "label"; if it is neither,
                // emit_to gets an empty target.
                std::string target = str_arg(p, "target");
                if (target.empty() && p.is_object() && p.contains("target") && p["target"].is_object())
                    target = str_arg(p["target"], "label");
                app.emit_to(target, event, payload);
            }
            r.resolve(nullptr);
            return;
        }
    }
    if (family == "app") {
        const auto& c = app.config();
        if (cmd == "name") return r.resolve(c.product_name);
        if (cmd == "version") return r.resolve(c.version);
        if (cmd == "identifier") return r.resolve(c.identifier);
        if (cmd == "tauri_version") return r.resolve("2.0.0");
        if (cmd == "bundle_type") return r.resolve(nullptr);
        if (cmd == "supports_multiple_windows") return r.resolve(true);
        if (cmd == "register_listener" || cmd == "remove_listener") return r.resolve(nullptr);
    }
    if (family == "window") {
        // Answered before the window lookup, so it works even without a caller window.
        if (cmd == "get_all_windows") return r.resolve(json(app.window_labels()));
        Window* w = target_window(app, caller, p);
        if (!w) return r.reject("window not found");
        if (cmd == "internal_toggle_maximize") {
            if (gtk_window_is_maximized(w->gtk)) gtk_window_unmaximize(w->gtk);
            else gtk_window_maximize(w->gtk);
            return r.resolve(nullptr);
        }
        json v = window_getter(cmd, *w);
        // Any other null is a getter that window_getter does not know, left to the final
        // rejection.
        if (!v.is_null() || cmd == "activity_name" || cmd == "scene_identifier") return r.resolve(v);
    }
    if (family == "webview") {
        Window* w = target_window(app, caller, p);
        if (!w) return r.reject("webview not found");
        if (cmd == "get_all_webviews") return r.resolve(json(app.window_labels()));
        if (cmd == "webview_size") return r.resolve(window_getter("inner_size", *w));
        if (cmd == "webview_position") return r.resolve(json{{"x", 0}, {"y", 0}});
        if (cmd == "internal_toggle_devtools") {
            WebKitWebInspector* insp = webkit_web_view_get_inspector(w->view);
            if (insp) {
                // The inspector has a view of its own only while it is open, which makes this the
                // test for the toggle.
                if (webkit_web_inspector_get_web_view(insp)) webkit_web_inspector_close(insp);
                else webkit_web_inspector_show(insp);
            }
            return r.resolve(nullptr);
        }
    }
    if (family == "path") {
        json v = path_command(cmd, p);
        // An empty text, such as the extension of a name without a dot, is still an answer; only
        // null falls through.
        if (!v.is_null()) return r.resolve(v);
    }
    if (family == "dialog" && cmd == "message") {
        show_message(caller, p, r);
        return;
    }
    r.reject("plugin command " + full + " is not supported by this program");
}

}  // namespace host
