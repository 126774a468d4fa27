/*
 * Finds a ZIP archive's central directory from the end of the file, reads it into memory in one
 * piece and turns its entries into byte ranges. The ranges are then swept in order of their start
 * to mark those that share bytes. Sizes and offsets from the file are checked against what is
 * really there before they steer a read or an allocation, and a directory that does not add up
 * gives no answer instead of a partial one.
 */
#include "bridge/project/zip_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "common/file_io.hpp"

namespace bridge {
namespace {

// Little-endian number of n bytes, at most 8, built from the last byte down: 34 12 gives 0x12,
// then 0x1234.
uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Loops because pread may return fewer bytes than asked for. Reaching the end of the file early
// counts as failure, so true means that `out` is filled completely.
bool read_at(int fd, uint64_t offset, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        p += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Half-open: `end` is the first byte after the entry.
struct Span {
    uint64_t start, end;
};

struct Directory {
    uint64_t entries = 0, size = 0, offset = 0;
};

// The end-of-central-directory record (and its ZIP64 form when present).
std::optional<Directory> find_directory(int fd, uint64_t file_size) {
    constexpr size_t kEocd = 22, kMaxComment = 65535, kLocator = 20;
    // The record is 22 bytes, its comment length is a 16-bit field, and the ZIP64 locator sits in
    // the 20 bytes before it, so this much of the tail covers them.
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(file_size, kEocd + kMaxComment + kLocator));
    if (tail < kEocd) return std::nullopt;
    std::vector<unsigned char> buf(tail);
    if (!read_at(fd, file_size - tail, buf.data(), tail)) return std::nullopt;
    // Searches backwards, since a comment of any length may follow the record. With a tail of
    // exactly 22 bytes `at` starts at 1 and the body runs once, with 0.
    for (size_t at = tail - kEocd + 1; at-- > 0;) {
        const unsigned char* e = buf.data() + at;
        if (std::memcmp(e, "PK\5\6", 4) != 0) continue;
        Directory d{le(e + 10, 2), le(e + 12, 4), le(e + 16, 4)};
        if (at >= kLocator && std::memcmp(e - kLocator, "PK\6\7", 4) == 0) {
            unsigned char z[56];
            // Once a locator is present its record has to be readable; there is no falling back to
            // the 32-bit values.
            if (!read_at(fd, le(e - kLocator + 8, 8), z, sizeof z) || std::memcmp(z, "PK\6\6", 4) != 0) return std::nullopt;
            d = Directory{le(z + 32, 8), le(z + 40, 8), le(z + 48, 8)};
        }
        // Subtracting instead of adding keeps huge values from wrapping. In a file of 1000 bytes,
        // offset 900 with size 200 fails because 200 > 100. Passing also caps the buffer for the
        // directory at the file's size.
        if (d.offset > file_size || d.size > file_size - d.offset) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<bool>> overlapping_entries(const std::string& path) {
    if (path.empty() || common::names_no_file(path)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto dir = find_directory(fd, static_cast<uint64_t>(st.st_size));
    // Bounds the reserve below: a directory of 460 bytes can hold 10 entries, so a claim of 11 is
    // refused.
    if (!dir || dir->entries > dir->size / 46) return std::nullopt;  // 46: the smallest directory entry
    std::vector<unsigned char> cd(static_cast<size_t>(dir->size));
    if (!read_at(fd, dir->offset, cd.data(), cd.size())) return std::nullopt;

    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(dir->entries));
    size_t at = 0;
    for (uint64_t i = 0; i < dir->entries; ++i) {
        // `at` never passes the end, because the length check below covers the whole entry before
        // `at` moves on; the subtraction therefore cannot wrap.
        if (cd.size() - at < 46 || std::memcmp(&cd[at], "PK\1\2", 4) != 0) return std::nullopt;
        const unsigned char* h = &cd[at];
        uint64_t comp = le(h + 20, 4), uncomp = le(h + 24, 4), offset = le(h + 42, 4);
        const size_t name_len = le(h + 28, 2), extra_len = le(h + 30, 2), comment_len = le(h + 32, 2);
        if (cd.size() - at - 46 < name_len + extra_len + comment_len) return std::nullopt;
        // ZIP64: the fields that read all ones are in the extra field 0x0001, in this order.
        for (size_t x = 0; x + 4 <= extra_len;) {
            const unsigned char* f = h + 46 + name_len + x;
            const size_t len = le(f + 2, 2);
            if (x + 4 + len > extra_len) break;
            if (le(f, 2) == 1) {
                size_t k = 4;
                for (uint64_t* v : {&uncomp, &comp, &offset}) {
                    // A field with an ordinary value takes no slot. If just the offset reads all
                    // ones, its 8 bytes come first, right after the 4 bytes of id and length.
                    if (*v != 0xFFFFFFFFu) continue;
                    if (k + 8 > 4 + len) return std::nullopt;
                    *v = le(f + k, 8);
                    k += 8;
                }
            }
            x += 4 + len;
        }
        if (comp > UINT64_MAX / 2 || offset > UINT64_MAX / 2) return std::nullopt;
        // 30 is the fixed part of a local header. Offset 100, a name of 5 and 50 compressed bytes
        // end at 185, and an entry starting at 185 does not overlap.
        spans.push_back(Span{offset, offset + 30 + name_len + comp});
        at += 46 + name_len + extra_len + comment_len;
    }

    std::vector<size_t> order(spans.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts indexes rather than the spans, so the result can still be filled in by directory
    // index.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].start < spans[b].start; });
    std::vector<bool> overlapping(spans.size(), false);
    size_t reach_owner = SIZE_MAX;  // the entry reaching furthest so far
    for (size_t i : order) {
        // Comparing with the furthest reach, not the previous entry, matters for nested ranges:
        // with 0-100, 10-20 and 30-40 the third misses the second but lies inside the first, and
        // all three are marked.
        if (reach_owner != SIZE_MAX && spans[i].start < spans[reach_owner].end) {
            overlapping[i] = true;
            overlapping[reach_owner] = true;
        }
        if (reach_owner == SIZE_MAX || spans[i].end > spans[reach_owner].end) reach_owner = i;
    }
    return overlapping;
}

}  // namespace bridge
