// Recycles the byte buffers of large outgoing frames: a buffer the writer has sent is handed to the next
// large frame built, so streaming big frames does not fault in fresh pages for every one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvo/bytes.hpp"

namespace kelvo {

inline constexpr std::size_t kPooledMinCapacity = 64 * 1024;
inline constexpr std::size_t kPoolMaxBytes = 16 * 1024 * 1024;

// An empty buffer with at least `capacity` bytes reserved (a recycled one when the pool has it).
Bytes take_frame_buffer(std::size_t capacity);
// Gives a buffer back; kept only while the pool stays under its size limit.
void recycle_frame_buffer(Bytes&& buffer);

}  // namespace kelvo
