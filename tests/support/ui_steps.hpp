// Drives a test on the GTK main loop: a list of steps, each polled every 20 ms until it answers true; the
// application exits when the last one has, or when the deadline passes.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "support/time_scale.hpp"

namespace test_support {

struct UiSteps {
    std::vector<std::function<bool()>> steps;
    std::size_t at = 0;
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;

    explicit UiSteps(std::chrono::seconds limit = std::chrono::seconds(30))
        : deadline(std::chrono::steady_clock::now() + scaled(limit)) {}

    // Starts polling; call from the application's setup.
    void start(host::App& app) {
        g_timeout_add(
            20,
            [](gpointer p) -> gboolean {
                auto* st = static_cast<std::pair<UiSteps*, host::App*>*>(p);
                UiSteps& s = *st->first;
                if (std::chrono::steady_clock::now() > s.deadline) s.timed_out = true;
                while (!s.timed_out && s.at < s.steps.size() && s.steps[s.at]()) ++s.at;
                if (s.timed_out || s.at == s.steps.size()) {
                    st->second->exit(0);
                    delete st;
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            new std::pair<UiSteps*, host::App*>(this, &app));
    }
};

}  // namespace test_support
