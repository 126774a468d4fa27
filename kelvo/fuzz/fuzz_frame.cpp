// Header validation and value decoding over arbitrary bytes: the first nine bytes are a received header,
// the rest fills its payload. Every decoded value must survive encoding and decoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelvo/frame.hpp"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderSize) return 0;
    Header h;
    std::memcpy(h.data(), data, kHeaderSize);
    // Keep each run small: a header announcing more than 64 KiB is only validated, not allocated.
    std::uint8_t kind = static_cast<std::uint8_t>((h[1] & 0x0F) * 16 + (h[0] >> 4));
    std::uint32_t len = std::uint32_t(h[4]) | std::uint32_t(h[5]) << 8 | std::uint32_t(h[6]) << 16 |
                        std::uint32_t(h[7]) << 24;
    if (is_big_code(kind) && len > (64u << 10)) {
        if (len > kMaxPayload && h[8] == checksum(h) && Frame::decode_header(h)) std::abort();
        return 0;
    }
    auto f = Frame::decode_header(h);
    if (!f) return 0;
    auto pay = f->payload();
    std::size_t n = std::min(pay.size(), size - kHeaderSize);
    if (n) std::memcpy(pay.data(), data + kHeaderSize, n);
    std::memset(pay.data() + n, 0, pay.size() - n);  // a short input's missing payload reads as zeros

    Value v = f->value();
    (void)f->to_text();
    (void)v.to_text();
    (void)v.debug_text();

    Frame again = Frame::make(f->scope());
    again.set_param_id(f->param_id());
    again = std::move(again).with_value(v);
    Header h2;
    std::memcpy(h2.data(), again.bytes().data(), kHeaderSize);
    auto back = Frame::decode_header(h2);
    if (!back) std::abort();
    std::memcpy(back->payload().data(), again.payload().data(), again.payload().size());
    if (!(back->value() == v) || back->param_id() != f->param_id() || back->scope() != f->scope()) std::abort();
    return 0;
}
