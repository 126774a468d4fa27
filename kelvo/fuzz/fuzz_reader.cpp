// The stream reader over arbitrary bytes delivered in arbitrary pieces: the first byte picks the piece
// size, and pending payloads are filled straight into the frame as the client does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelvo/frame_reader.hpp"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    FrameReader r(64 * 1024);  // small payloads keep runs fast; the ceiling logic is the same
    std::size_t pos = 0;
    for (;;) {
        auto res = r.next();
        if (res.status == FrameReader::Status::BadHeader || res.status == FrameReader::Status::TooLarge) return 0;
        if (res.status == FrameReader::Status::Frame) {
            if (!res.frame || res.skipped > kMaxPaddingSkip) std::abort();
            if (res.frame->payload().size() != res.frame->payload_len()) std::abort();
            (void)res.frame->value();
            continue;
        }
        if (pos >= size) return 0;
        std::size_t n = std::min(piece, size - pos);
        if (r.in_payload()) {
            auto hole = r.payload_hole();
            n = std::min(n, hole.size());
            std::memcpy(hole.data(), data + pos, n);
            r.payload_filled(n);
        } else {
            auto room = r.prepare(n);
            std::memcpy(room.data(), data + pos, n);
            r.commit(n);
        }
        pos += n;
    }
}
