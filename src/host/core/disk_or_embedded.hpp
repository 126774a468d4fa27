// The application's file source: the html folder on disk first once one is known, else the embedded table.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/core/file_source.hpp"

namespace host {

// A value set at most once and never changed again; readers need no lock and see nothing or the final value.
template <class T>
class OnceCell {
public:
    // Stores the value unless one is there already; true when this call stored it.
    bool set(T value) {
        bool stored = false;
        std::call_once(once_, [&] {
            value_ = std::move(value);
            ready_.store(true, std::memory_order_release);
            stored = true;
        });
        return stored;
    }
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    T value_{};
};

// The html folder that replaces the embedded files, filled by the set-up step when it holds index.html.
using UiDirOverride = OnceCell<std::string>;

class DiskOrEmbeddedAssets final : public FileSource {
public:
    DiskOrEmbeddedAssets(std::unique_ptr<FileSource> inner, std::shared_ptr<const UiDirOverride> html_dir)
        : inner_(std::move(inner)), html_dir_(std::move(html_dir)) {}

    std::optional<std::string> get(std::string_view key) const override;
    void iter(const std::function<void(std::string_view, std::string_view)>& fn) const override { inner_->iter(fn); }
    std::vector<std::string> csp_hashes(std::string_view html_key) const override { return inner_->csp_hashes(html_key); }

private:
    std::unique_ptr<FileSource> inner_;
    std::shared_ptr<const UiDirOverride> html_dir_;
};

}  // namespace host
