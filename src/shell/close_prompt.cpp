/*
 * Decides what happens when the user closes the main window. The close request is always held back
 * first; then the stored setting either ends the application at once or opens a confirmation
 * dialog whose Yes answer ends it. The setting sits behind a mutex and is handed out as a copy,
 * and an atomic flag keeps a second dialog from opening while one is unanswered.
 */
#include "shell/close_prompt.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <variant>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace shell {
namespace {

constexpr std::string_view kTarget = common::log_target::kMisc;

// Kept apart from NoPrompt: before any setting arrives the default question is asked, while an
// explicit empty setting means closing without one.
struct NotConfigured {};
struct NoPrompt {};
using Setting = std::variant<NotConfigured, NoPrompt, ClosePrompt>;

std::mutex g_setting_mutex;
Setting g_setting = NotConfigured{};
std::atomic<bool> g_dialog_open{false};

// Writes the text as a JSON string, so quotes and line breaks stay readable within one log line.
// Null becomes "", and invalid UTF-8 is replaced instead of throwing.
std::string quoted(const char* s) {
    return nlohmann::json(std::string(s ? s : "")).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string quoted(const std::string& s) { return quoted(s.c_str()); }

void user_closed(host::App& app) {
    common::log::info(kTarget, "main window closed by the user");
    app.exit(0);
}

// The dialog's "response": acts on the first response only (closing the dialog produces another).
void close_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* taken = static_cast<bool*>(data);
    gtk_window_close(GTK_WINDOW(dialog));
    if (*taken) return;
    *taken = true;
    // Cleared for every answer, so after a Cancel the next close request can ask again.
    g_dialog_open.store(false);
    if (response == GTK_RESPONSE_YES)
        if (auto* app = host::App::instance()) user_closed(*app);
}

void show_dialog(host::Window* parent, const ClosePrompt& prompt) {
    // The message goes through "%s" so that percent signs in it are not read as format directives.
    GtkWidget* dlg = gtk_message_dialog_new(parent ? parent->gtk : nullptr,
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", host::toolkit_text(prompt.message).c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), "Quorvel Manager");
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_add_button(GTK_DIALOG(dlg), host::toolkit_text(prompt.yes).c_str(), GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(dlg), host::toolkit_text(prompt.cancel).c_str(), GTK_RESPONSE_CANCEL);
    // Cancel is the default, so pressing Enter keeps the application open.
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
    // Each dialog gets its own "already answered" flag on the heap; GLib calls the deleter when
    // the handler is disconnected, which includes the dialog's destruction.
    g_signal_connect_data(dlg, "response", G_CALLBACK(close_dialog_response), new bool(false),
                          [](gpointer p, GClosure*) { delete static_cast<bool*>(p); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(dlg);

    // The end-to-end tests cannot click: this hook prints the dialog's texts and answers it.
    if (const char* answer = std::getenv("QM_TEST_CLOSE_DIALOG"); answer && *answer) {
        std::string a(answer);
        common::log::info(kTarget, "test close dialog: title={} message={} yes={} cancel={}",
                          quoted(gtk_window_get_title(GTK_WINDOW(dlg))), quoted(prompt.message), quoted(prompt.yes), quoted(prompt.cancel));
        // The extra reference keeps the widget valid until the posted answer runs, even if the
        // dialog is closed before that.
        GtkWidget* held = GTK_WIDGET(g_object_ref(dlg));
        host::post_to_main([held, a] {
            gtk_dialog_response(GTK_DIALOG(held), a == "yes" ? GTK_RESPONSE_YES : GTK_RESPONSE_CANCEL);
            g_object_unref(held);
        });
    }
}

}  // namespace

void set_close_prompt(std::optional<ClosePrompt> prompt) {
    std::lock_guard lock(g_setting_mutex);
    if (prompt) g_setting = std::move(*prompt);
    else g_setting = NoPrompt{};
}

std::optional<ClosePrompt> current_close_prompt() {
    std::lock_guard lock(g_setting_mutex);
    if (std::holds_alternative<NotConfigured>(g_setting)) return ClosePrompt{"Are you sure?", "Yes", "Cancel"};
    if (auto* p = std::get_if<ClosePrompt>(&g_setting)) return *p;
    return std::nullopt;
}

void on_main_close_requested(host::Window& window, host::WindowEvent& event) {
    if (event.kind != host::WindowEventKind::close_requested || window.label != "main") return;
    // Comes before every early return, so the window does not close by itself; the application
    // ends through app.exit instead.
    event.prevent_close();
    host::App* app = host::App::instance();
    if (!app) return;
    auto prompt = current_close_prompt();
    if (!prompt) {
        user_closed(*app);
        return;
    }
    // exchange tests and sets in one step: a repeated close request finds true and leaves the open
    // dialog alone.
    if (g_dialog_open.exchange(true)) return;
    show_dialog(&window, *prompt);
}

void exit_app(host::App& app) {
    common::log::info(kTarget, "exit_app: the UI requested shutdown");
    app.exit(0);
}

}  // namespace shell
