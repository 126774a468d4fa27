// The web application's own files as a read and list fallback of the blocking calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/file_source.hpp"

namespace bridge {

// One record of a folder listing.
struct FileEntry {
    std::string name;   // one component, valid UTF-8
    uint64_t size = 0;  // 0 for a folder
    bool is_dir = false;
};

// The compact JSON text [{"name":...,"size":...,"isDir":...},...] of the records.
std::string listing_text(const std::vector<FileEntry>& entries);

// The page scheme's lookup of a name (host::lookup_asset): the name, then the name with ".html", then with
// "/index.html", last the start page; the bytes only.
std::optional<std::string> asset_lookup(const host::FileSource& files, std::string_view name);

// A view of the application's files for one request; owns nothing.
class AssetSource {
public:
    explicit AssetSource(const host::FileSource* files) : files_(files) {}

    // The bytes of the file with this key ("js/app.js"), or nothing. A key the lookup only answers with
    // the start page names no file.
    std::optional<std::string> get(std::string_view key) const;
    // The files and folders directly inside a folder of the embedded table ("" is the root), sorted by name.
    std::vector<FileEntry> list(std::string_view folder) const;

private:
    const host::FileSource* files_;
    mutable std::optional<std::optional<std::string>> start_page_;  // looked up once per request
};

}  // namespace bridge
