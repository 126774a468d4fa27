// Collects what discovery sends to the page, with arrival times.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/discovery/device_emitter.hpp"

namespace netns {

// Stores each text with its arrival time under one mutex, as the search may call in from another
// thread than the reader's. The callback holds a bare `this`, so the object must outlive it.
class RecordingSink {
public:
    session::DeviceSink sink() {
        return [this](std::string text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(text));
            // Pushed under the same lock as the text, so equal indexes in both vectors belong
            // together.
            times_.push_back(std::chrono::steady_clock::now());
            return true;
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Takes no lock itself: `texts()` does, and the mutex is not recursive. Text that isn't JSON
    // makes the parse throw.
    std::vector<nlohmann::ordered_json> records() {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& t : texts()) out.push_back(nlohmann::ordered_json::parse(t));
        return out;
    }
    std::vector<std::string> ips() {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r["ip"]);
        return out;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace netns
