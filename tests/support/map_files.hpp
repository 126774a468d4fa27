// The application's files from a map of key to bytes, for tests that serve pages of our own scheme.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/core/file_source.hpp"

namespace test_support {

class MapFiles final : public host::FileSource {
public:
    explicit MapFiles(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>& fn) const override {
        for (const auto& [k, v] : files_) fn(k, v);
    }

private:
    std::map<std::string, std::string> files_;
};

}  // namespace test_support
