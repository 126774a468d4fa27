/*
 * Decides which windows may show the application's own pages, and hides chosen files behind a
 * FileSource wrapper. Lookups and iteration through WithheldFiles skip the withheld keys;
 * everything else goes to the inner source.
 */
#include "host/page_access.hpp"

#include <utility>

#include "host/window.hpp"

namespace host {
namespace {

class WithheldFiles final : public FileSource {
public:
    WithheldFiles(std::shared_ptr<const FileSource> inner, std::set<std::string> withheld)
        : inner_(std::move(inner)), withheld_(std::move(withheld)) {}
    std::optional<std::string> get(std::string_view key) const override {
        if (withheld_.contains(std::string(key))) return std::nullopt;
        return inner_->get(key);
    }
    void iter(const std::function<void(std::string_view, std::string_view)>& fn) const override {
        inner_->iter([&](std::string_view key, std::string_view bytes) {
            if (!withheld_.contains(std::string(key))) fn(key, bytes);
        });
    }
    std::vector<std::string> csp_hashes(std::string_view html_key) const override { return inner_->csp_hashes(html_key); }

private:
    std::shared_ptr<const FileSource> inner_;
    std::set<std::string> withheld_;
};

}  // namespace

bool may_show_own_pages(const Window& window, const char* uri) {
    // Without the app interface the match is exact, so the same page with a query or fragment
    // added is refused; an empty program_page or a null uri matches nothing.
    return window.app_interface || (uri && !window.program_page.empty() && window.program_page == uri);
}

std::shared_ptr<const FileSource> withhold_files(std::shared_ptr<const FileSource> files, std::set<std::string> withheld) {
    // With nothing to hide, or no source, the caller gets its own pointer back unwrapped.
    if (!files || withheld.empty()) return files;
    return std::make_shared<WithheldFiles>(std::move(files), std::move(withheld));
}

}  // namespace host
