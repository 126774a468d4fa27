/*
 * Pools large frame buffers: recycling adds one, and taking removes one that fits or allocates
 * anew. Both functions hold the same mutex while touching the list or its byte total.
 */
#include "kelvo/buffer_pool.hpp"

#include <mutex>

namespace kelvo {

namespace {
std::mutex g_mutex;
std::vector<Bytes> g_pool;
// Sum of the capacities, not the sizes, in g_pool; it must change together with the list.
std::size_t g_bytes = 0;
}  // namespace

Bytes take_frame_buffer(std::size_t capacity) {
    if (capacity >= kPooledMinCapacity) {
        std::lock_guard lock(g_mutex);
        for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
            // A request for N bytes accepts capacities from N to 2N.
            if (it->capacity() >= capacity && it->capacity() <= 2 * capacity) {
                auto b = std::move(*it);
                g_bytes -= b.capacity();
                g_pool.erase(it);
                b.clear();
                return b;
            }
        }
    }
    Bytes b;
    b.reserve(capacity);
    return b;
}

void recycle_frame_buffer(Bytes&& buffer) {
    auto cap = buffer.capacity();
    if (cap < kPooledMinCapacity) return;
    std::lock_guard lock(g_mutex);
    if (g_bytes + cap > kPoolMaxBytes) return;  // freed by the caller's destructor instead
    g_bytes += cap;
    g_pool.push_back(std::move(buffer));
}

}  // namespace kelvo
