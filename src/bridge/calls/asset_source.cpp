/*
 * Serves single files and folder listings out of the application's own files. The lookup can
 * answer an unknown name with the start page, so get compares what it found with that page to tell
 * a file from a miss. list derives folders from the key paths and asks get for each file's size.
 */
#include "bridge/calls/asset_source.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "host/core/asset_lookup.hpp"

namespace bridge {

std::string listing_text(const std::vector<FileEntry>& entries) {
    // Ordered JSON keeps name, size, isDir in this order; the replace handler stops an invalid
    // byte in a name from throwing.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries)
        arr.push_back(nlohmann::ordered_json{{"name", e.name}, {"size", e.size}, {"isDir", e.is_dir}});
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> asset_lookup(const host::FileSource& files, std::string_view name) {
    auto found = host::lookup_asset(files, name);
    if (!found) return std::nullopt;
    return std::move(found->bytes);
}

std::optional<std::string> AssetSource::get(std::string_view key) const {
    if (!files_) return std::nullopt;
    auto found = asset_lookup(*files_, key);
    if (!found) found = asset_lookup(*files_, "/" + std::string(key));
    if (!found) return std::nullopt;
    if (key == "index.html") return found;
    // The outer optional records that the lookup was made, the inner one whether it found a page.
    if (!start_page_) start_page_ = asset_lookup(*files_, "index.html");
    if (*start_page_ && **start_page_ == *found) return std::nullopt;  // only the start page came back: no such file
    return found;
}

std::vector<FileEntry> AssetSource::list(std::string_view folder) const {
    std::vector<FileEntry> out;
    if (!files_) return out;
    // The added slash keeps folder "js" from matching "json/a.txt".
    std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    std::map<std::string, FileEntry> entries;  // sorted by name in byte order
    std::vector<std::string> file_names;
    files_->iter([&](std::string_view key, std::string_view) {
        while (key.starts_with('/')) key.remove_prefix(1);
        if (!key.starts_with(prefix)) return;
        std::string_view rest = key.substr(prefix.size());
        if (rest.empty()) return;
        if (auto slash = rest.find('/'); slash != std::string_view::npos) {
            std::string name(rest.substr(0, slash));
            // For "js/lib/x.js" in "js" this records the folder lib. A file of the same name wins
            // in either order: try_emplace leaves it, and the assignment below replaces a folder.
            entries.try_emplace(name, FileEntry{name, 0, true});
        } else {
            file_names.emplace_back(rest);
            entries[std::string(rest)] = FileEntry{std::string(rest), 0, false};
        }
    });
    // Sizes after the walk, so no lookup runs inside the table's iteration.
    for (const auto& name : file_names) {
        auto& e = entries[name];
        if (e.is_dir) continue;
        auto bytes = get(prefix + name);
        e.size = bytes ? bytes->size() : 0;
    }
    out.reserve(entries.size());
    for (auto& [_, e] : entries) out.push_back(std::move(e));
    return out;
}

}  // namespace bridge
