#include "desktop/limits.hpp"

#include <fmt/format.h>

namespace desktop {

Limits& limits() {
    static Limits l;
    return l;
}

std::string size_text(uint64_t bytes) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    return bytes % kMiB == 0 && bytes > 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace desktop
