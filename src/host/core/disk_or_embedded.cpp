#include "host/core/disk_or_embedded.hpp"

#include "common/file_io.hpp"

namespace host {

std::optional<std::string> DiskOrEmbeddedAssets::get(std::string_view key) const {
    const std::string* dir = html_dir_ ? html_dir_->get() : nullptr;
    if (!dir) return inner_->get(key);

    std::string_view rest = key;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return inner_->get(key);

    // Only plain names reach the disk: a leading "." or any ".." would step outside the html folder.
    // Empty components and later "." ones are harmless and left to the file system.
    bool first = true;
    for (size_t i = 0; i <= rest.size();) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        auto c = rest.substr(i, j - i);
        if (!c.empty()) {
            if (c == ".." || (first && c == ".")) return inner_->get(key);
            first = false;
        }
        i = j + 1;
    }

    std::string path = *dir;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(rest);
    if (auto bytes = common::read_file(path)) return std::move(*bytes);
    return inner_->get(key);
}

}  // namespace host
