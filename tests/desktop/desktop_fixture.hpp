// A scratch application folder with its data root and html folder, and a progress recorder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "roots/roots.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart. The caller has to remove the folder.
inline fs::path scratch(const std::string& tag) {
    static std::atomic<int> n{0};
    fs::path p = fs::temp_directory_path() / ("qm-desktop-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    // A folder left by an earlier process with the same id would otherwise bring old files into
    // the test.
    fs::remove_all(p);
    fs::create_directories(p);
    // Resolves links in the temp path, which needs the folder to exist already.
    return fs::canonical(p);
}

inline roots::Roots roots_in(const fs::path& app) {
    roots::Roots r;
    r.app = app.string();
    r.data = (app / "data").string();
    r.html = (app / "data" / "html").string();
    r.instance = r.data;
    r.temp = app.string();
    // Creates the data folder too, as its parent.
    fs::create_directories(r.html);
    return r;
}

struct Messages {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
    // Locked so that progress can arrive from other threads; reading texts directly bypasses the
    // lock.
    void add(std::string t) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(t));
    }
    std::vector<nlohmann::json> parsed() const {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::json> out;
        // Throws on text that is not JSON; the conversion to plain json sorts the object keys.
        for (const auto& t : texts) out.push_back(nlohmann::ordered_json::parse(t));
        return out;
    }
};

// The files of a folder, names only, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace desktop_test
