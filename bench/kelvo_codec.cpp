// Frame encoding and decoding: small frames per second and 512 KiB Binary frames in bytes per second,
// each beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kelvo/frame.hpp"
#include "kelvo/frame_reader.hpp"

using namespace kelvo;

namespace {

// Payload bytes only: the three large benchmarks report their rate on this figure and leave the
// header out of it.
constexpr std::size_t kBig = 512 * 1024;

// Each byte is i * 31 cut to 8 bits, so i = 9 gives 279 - 256 = 23; as 31 is odd, the run takes
// 256 different values before it repeats.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31);
    return v;
}

void BM_EncodeSmall(benchmark::State& state) {
    // Unsigned, so the count wraps round instead of overflowing, and successive frames carry
    // different values.
    std::uint32_t i = 0;
    for (auto _ : state) {
        Frame f = Frame::make(Scope::Write);
        f.set_param_id(1010033);
        f = std::move(f).with_value(Value::Int{static_cast<std::int32_t>(i++)});
        benchmark::DoNotOptimize(f.bytes().data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecodeSmall(benchmark::State& state) {
    Frame src = Frame::make(Scope::Response);
    src.set_param_id(1010033);
    src = std::move(src).with_value(Value::Int{12345});
    Header h;
    // The loop decodes from these header bytes alone: no payload is attached before value() is
    // read.
    std::memcpy(h.data(), src.bytes().data(), kHeaderSize);
    for (auto _ : state) {
        auto f = Frame::from_header(h);
        auto v = f->value();
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MemcpySmall(benchmark::State& state) {
    std::uint8_t src[kHeaderSize] = {0x61, 0x10, 0x97, 0xF6, 1, 2, 3, 4, 5};
    for (auto _ : state) {
        auto* dst = new std::uint8_t[kHeaderSize];  // a frame owns its bytes, so copy into a fresh buffer
        std::memcpy(dst, src, kHeaderSize);
        // Marks the buffer as used before it is freed, so the compiler cannot drop the allocation
        // and the copy.
        benchmark::DoNotOptimize(dst);
        delete[] dst;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EncodeBinary512K(benchmark::State& state) {
    // Built once outside the loop and passed as an lvalue, so the pattern's cost is not timed and
    // the value is still there for the next round.
    Value v = Value::Binary{pattern(kBig)};
    for (auto _ : state) {
        Frame f = Frame::make(Scope::Write);
        f.set_param_id(1010040);
        f = std::move(f).with_value(v);
        benchmark::DoNotOptimize(f.bytes().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}

void BM_DecodeBinary512K(benchmark::State& state) {
    Frame src = Frame::make(Scope::Response);
    src.set_param_id(1010040);
    src = std::move(src).with_value(Value::Binary{pattern(kBig)});
    auto bytes = std::vector<std::uint8_t>(src.bytes().begin(), src.bytes().end());
    FrameReader r;  // one per connection, as in the client
    for (auto _ : state) {
        // As the reader does: the header found in the stream, the payload read straight into the frame.
        r.feed(std::span(bytes).first(kHeaderSize));
        // This result is dropped, for only the header has been fed; the hole is asked for after
        // it, and the frame comes from the second next(), once payload_filled() has told how many
        // bytes were written.
        r.next();
        auto hole = r.payload_hole();
        std::memcpy(hole.data(), bytes.data() + kHeaderSize, hole.size());
        r.payload_filled(hole.size());
        auto res = r.next();
        benchmark::DoNotOptimize(res.frame->payload().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}

void BM_MemcpyBinary512K(benchmark::State& state) {
    // Header included, to move as many bytes as a whole frame has, though the rate counts the
    // payload alone.
    auto src = pattern(kBig + kHeaderSize);
    for (auto _ : state) {
        std::vector<std::uint8_t> dst(src.size());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}

}  // namespace

BENCHMARK(BM_EncodeSmall);
BENCHMARK(BM_DecodeSmall);
BENCHMARK(BM_MemcpySmall);
BENCHMARK(BM_EncodeBinary512K);
BENCHMARK(BM_DecodeBinary512K);
BENCHMARK(BM_MemcpyBinary512K);
BENCHMARK_MAIN();
