// Instance slots: the process that holds an exclusive flock on data/instances/<n>.lock owns slot n, so
// several processes can run side by side with working files of their own.
#pragma once

#include <cstdint>
#include <string>

namespace roots {

inline constexpr uint32_t kInstanceSlots = 64;

// Claims the first free slot under `data_root` and keeps its lock file open for the life of the process.
// Falls back to slot 0 without a lock when the folder or a lock file cannot be used (logged) or every slot
// is taken (not logged).
uint32_t claim_instance_slot(const std::string& data_root);

}  // namespace roots
