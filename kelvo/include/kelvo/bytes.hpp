// The byte buffer of a frame, from the socket to whoever consumes it. Growing it leaves the new bytes
// uninitialised rather than zero-filled: a received frame's payload area is sized from its header and then
// written whole by the socket read, so clearing it first would only cost a pass over every payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo {

// std::allocator, except that an element made without a value is default-initialised (left as it is for
// plain bytes) instead of value-initialised (zeroed). Copies and inserts keep their values.
template <class T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    using value_type = T;
    template <class U>
    struct rebind { using other = DefaultInitAllocator<U>; };

    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept { return true; }

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Appends `from` with one memcpy. The standard library copies element by element into a vector whose
// allocator is not std::allocator (insert, assign, copy construction), which costs several times a memcpy
// on large payloads: bulk copies into Bytes go through here.
inline void append(Bytes& to, std::span<const std::uint8_t> from) {
    if (from.empty()) return;
    const std::size_t at = to.size();
    to.resize(at + from.size());
    std::memcpy(to.data() + at, from.data(), from.size());
}
inline void append(Bytes& to, std::string_view from) {
    append(to, std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
}

}  // namespace kelvo
