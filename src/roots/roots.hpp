// The process's folders and the path helpers that confine and redirect the web application's paths.
// Paths are operating-system paths held as byte strings; only "/" separates components.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace roots {

struct Roots {
    std::string app;        // the data root's lexical parent (the data root itself when it has none)
    std::string data;       // the data root
    std::string html;       // data/html
    std::string storage;    // per-user configuration folder of the application, else data/config
    std::string temp;       // TMPDIR, else /tmp
    std::string instance;   // data for slot 0, else data/instances/<n>
    std::optional<std::string> downloads;
    uint32_t instance_index = 0;
    bool html_on_disk = false;

    // Builds the record at start-up and claims an instance slot; never fails.
    static Roots resolve();
    // The data root `resolve` uses, from the environment and the program's place.
    static std::string chosen_data_root();
    // The rest of the record for a chosen data root; claims the instance slot unless `claim_slot` is false
    // (a data root that cannot be used: slot 0, no lock, nothing created).
    static Roots with_data_root(std::string data_root, bool claim_slot = true);
};

// What the data root is chosen from; the first that applies wins.
struct DataRootInputs {
    std::optional<std::string> env_data_root;  // VYR_DATA_ROOT, when not empty and valid UTF-8: used as normalised
    std::optional<std::string> executable;     // the running program: <its folder>/data, if data/html/index.html
    std::string build_source_dir;              // the source folder at build time: <its parent>/data, same test
    std::optional<std::string> data_home;      // per-user data folder: <it>/<app id>/data; else "data"
};
std::string choose_data_root(const DataRootInputs& in);
// Why the program cannot keep its files in `data_root` (not a folder, cannot be created, not writable), or
// nothing when it can. Creates the folder when it is missing.
std::optional<std::string> data_root_problem(const std::string& data_root);
// The path less its last component ("" for one relative component); nothing for "/" and "".
std::optional<std::string> lexical_parent(std::string_view path);

// "." dropped, ".." removes the last component, a root starts again; never touches the file system.
std::string normalize_lexically(std::string_view path);
// Joins two paths: an absolute `rest` replaces `base`; otherwise one "/" between them.
std::string join_path(std::string_view base, std::string_view rest);
// Whether `path` equals `prefix` or lies below it, compared component by component.
bool path_has_prefix(std::string_view path, std::string_view prefix);
// The remainder of `path` after `prefix` (component-wise), without a leading "/".
std::optional<std::string> strip_path_prefix(std::string_view path, std::string_view prefix);
// Moves per-instance working files of a second or later instance into its own folder.
std::string redirect_to_instance(const Roots& roots, std::string_view path);
// A path relative to the html folder, confined to the data root.
std::expected<std::string, std::string> resolve_html_path(const Roots& roots, std::string_view text);
// The embedded-table key (without leading "/") of a path under the html folder.
std::optional<std::string> bundle_key(const Roots& roots, std::string_view path);

}  // namespace roots
