// The native file chooser: one request opens a GtkFileChooserNative on the main thread, transient for a
// window of the application, and exactly one answer reaches the request's callback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

class App;

// One entry of a chooser's filter list; a file is shown when its name matches "*.{pattern}" for one of
// the patterns (glob character classes allowed).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const FileFilter&) const = default;
};

enum class ChooserKind { open_file, save_file, select_folder };

struct ChooserRequest {
    ChooserKind kind = ChooserKind::open_file;
    std::string title;
    std::optional<std::string> folder;      // starting folder (path bytes); none: the chooser's default
    std::optional<std::string> file_name;   // pre-fills the name field of a save chooser (UTF-8)
    std::vector<FileFilter> filters;        // empty: all files
};

enum class ChooserEnd {
    chosen,     // `path` holds the chosen path as bytes
    cancelled,  // the user closed the chooser without a choice
    lost,       // the chooser never opened or went away without an answer
};

struct ChooserAnswer {
    ChooserEnd end = ChooserEnd::lost;
    std::string path;
};

using ChooserCallback = std::function<void(ChooserAnswer)>;

// Opens the chooser from any thread; `done` runs exactly once, on the main thread (or on the calling
// thread with `lost` when the request cannot reach the main loop). A save chooser asks before an existing
// file is overwritten.
void open_chooser(App& app, ChooserRequest request, ChooserCallback done, std::string parent_label = "main");

}  // namespace host
