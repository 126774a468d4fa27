/*
 * Holds each window in a map ordered by label, which owns it, and looks windows up by label, by
 * web view or by widget. Labels are found through the map; the other two searches walk the entries
 * comparing pointers. Pointers handed out are borrowed and end with the entry.
 */
#include "host/window_table.hpp"

#include <gtk/gtk.h>

namespace host {

Window* WindowTable::find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

Window* WindowTable::of_view(const WebKitWebView* view) const {
    for (const auto& [label, w] : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

Window* WindowTable::of_widget(const GtkWidget* widget) const {
    for (const auto& [label, w] : windows_)
        if (GTK_WIDGET(w->gtk) == widget) return w.get();
    return nullptr;
}

bool WindowTable::add(std::unique_ptr<Window> window) {
    // The key is a copy, so the window keeps its own label. When the label is taken, the rejected
    // window is destroyed on return.
    std::string label = window->label;
    return windows_.emplace(std::move(label), std::move(window)).second;
}

void WindowTable::erase(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::vector<std::string> WindowTable::labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

std::vector<GtkWidget*> WindowTable::widgets() const {
    std::vector<GtkWidget*> out;
    for (const auto& [label, w] : windows_) out.push_back(GTK_WIDGET(w->gtk));
    return out;
}

}  // namespace host
