/*
 * Holds the process's one set of size bounds and words them for messages.
 */
#include "desktop/limits.hpp"

#include <cstring>

#include <fmt/format.h>

namespace desktop {

Limits& limits() {
    static Limits l;
    return l;
}

std::string size_text(uint64_t bytes) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // Zero is a multiple of every size, so it is excluded to read "0 bytes"; 32 << 20 reads "32
    // MiB", and 1536 reads "1536 bytes".
    return bytes % kMiB == 0 && bytes > 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

std::string space_failure(const std::string& folder, const common::SpaceShortage& shortage) {
    if (shortage.error != 0) return fmt::format("free space of {}: {}", folder, std::strerror(shortage.error));
    return fmt::format("not enough free space in {}: {} must stay free", folder, size_text(limits().download_reserve));
}

}  // namespace desktop
