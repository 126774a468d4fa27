// The application's windows by label. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/window.hpp"

typedef struct _GtkWidget GtkWidget;

namespace host {

class WindowTable {
public:
    Window* find(std::string_view label) const;
    Window* of_view(const WebKitWebView* view) const;
    Window* of_widget(const GtkWidget* widget) const;
    // False (and nothing kept) when the label is taken.
    bool add(std::unique_ptr<Window> window);
    void erase(std::string_view label);
    bool empty() const { return windows_.empty(); }
    std::vector<std::string> labels() const;
    std::vector<GtkWidget*> widgets() const;

private:
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace host
