// Every size bound of the downloads and the updater, in one place so tests can run them scaled down.
#pragma once

#include <cstdint>
#include <string>

#include "common/disk_space.hpp"

namespace desktop {

struct Limits {
    uint64_t update_package = uint64_t{1} << 30;     // a larger update package is refused
    uint64_t download_reserve = uint64_t{32} << 20;  // a download never leaves less free space than this
};

// The process's values; tests may change them before the code under test runs.
Limits& limits();

// A bound as a message shows it: "1024 MiB" when it is whole MiB, else "{n} bytes".
std::string size_text(uint64_t bytes);

// Why a download may not write on in `folder`: "not enough free space in {}: {} must stay free" with the
// reserve, or "free space of {}: {}" when the free space could not be read.
std::string space_failure(const std::string& folder, const common::SpaceShortage& shortage);

}  // namespace desktop
