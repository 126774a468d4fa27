#include "host/file_chooser.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "host/app.hpp"
#include "host/runtime.hpp"
#include "host/core/types.hpp"

namespace host {
namespace {

// Holds the callback until it has run once; dropped unanswered (the main loop never ran the request, or
// the chooser went away without a response) it answers `lost`, so the caller is never left waiting.
class OnceAnswer {
public:
    explicit OnceAnswer(ChooserCallback done) : done_(std::move(done)) {}
    OnceAnswer(const OnceAnswer&) = delete;
    OnceAnswer& operator=(const OnceAnswer&) = delete;
    ~OnceAnswer() { answer({ChooserEnd::lost, {}}); }

    void answer(ChooserAnswer a) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(a));
    }

private:
    ChooserCallback done_;
};

GtkFileChooserAction action_of(ChooserKind kind) {
    switch (kind) {
        case ChooserKind::open_file: return GTK_FILE_CHOOSER_ACTION_OPEN;
        case ChooserKind::save_file: return GTK_FILE_CHOOSER_ACTION_SAVE;
        case ChooserKind::select_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* once = static_cast<std::shared_ptr<OnceAnswer>*>(data);
    ChooserAnswer a{ChooserEnd::cancelled, {}};
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            a = {ChooserEnd::chosen, name};
            g_free(name);
        }
    }
    (*once)->answer(std::move(a));
    // Ours is the last reference. A late reply to the portal request may still refer to the dialog, so it is
    // released on a later turn of the loop rather than inside its own signal.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer d) -> gboolean { g_object_unref(d); return G_SOURCE_REMOVE; },
                    dialog, nullptr);
}

void free_once(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<OnceAnswer>*>(data); }

void show(App& app, const ChooserRequest& req, const std::shared_ptr<OnceAnswer>& once,
          const std::string& parent_label) {
    Window* parent = app.window(parent_label);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        toolkit_text(req.title).c_str(), parent ? parent->gtk : nullptr, action_of(req.kind), nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (req.kind == ChooserKind::save_file) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (req.folder) gtk_file_chooser_set_current_folder(chooser, req.folder->c_str());
    if (req.file_name && req.kind == ChooserKind::save_file)
        gtk_file_chooser_set_current_name(chooser, toolkit_text(*req.file_name).c_str());
    for (const auto& f : req.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, toolkit_text(f.name).c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    g_signal_connect_data(native, "response", G_CALLBACK(on_response), new std::shared_ptr<OnceAnswer>(once),
                          free_once, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void open_chooser(App& app, ChooserRequest request, ChooserCallback done, std::string parent_label) {
    auto once = std::make_shared<OnceAnswer>(std::move(done));
    App* a = &app;
    run_on_main([a, req = std::move(request), once, label = std::move(parent_label)] { show(*a, req, once, label); });
}

}  // namespace host
