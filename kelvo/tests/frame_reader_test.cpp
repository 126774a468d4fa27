// Resynchronisation and assembly of frames from a byte stream, fed in arbitrary pieces.
#include <gtest/gtest.h>

#include "kelvo/frame_reader.hpp"
#include "test_util.hpp"

using namespace kelvo;
using kelvo_test::unhex;

namespace {

// A header is nine bytes and its last is the XOR of the first eight, here 30 ^ 50 ^ 96 ^ F6 = 00.
// Changing a byte means recomputing it.
const char* kHeartbeat = "30 50 96 F6 00 00 00 00 00";
// Bytes 4-7 give the payload length in little-endian order, 3, and the check byte is C1 ^ 10 ^ 97
// ^ F6 ^ 03 = B3.
const char* kStringAb = "C1 10 97 F6 03 00 00 00 B3 61 62 00";

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds the stream in pieces of `step` bytes and collects every result that is not NeedMore.
std::vector<FrameReader::Result> run(const std::vector<std::uint8_t>& bytes, std::size_t step) {
    FrameReader r;
    std::vector<FrameReader::Result> out;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
        std::size_t n = std::min(step, bytes.size() - i);
        r.feed(std::span(bytes).subspan(i, n));
        // One piece can complete several frames, so the reader is drained until it asks for more.
        for (;;) {
            auto res = r.next();
            if (res.status == FrameReader::Status::NeedMore) break;
            // A status other than Frame ends the run with that result as the last one; bytes
            // behind it are not examined.
            bool stop = res.status != FrameReader::Status::Frame;
            out.push_back(std::move(res));
            if (stop) return out;
        }
    }
    return out;
}

}  // namespace

TEST(FrameReader, PaddingAndResynchronisation) {
    using S = FrameReader::Status;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::vector<S> statuses;
        int first_skipped;
    };
    // At most 16 bytes are skipped in search of a header, so sixteen zeros still give the frame
    // and seventeen do not. Nine zeros would pass the XOR check as a header, so they have to be
    // recognised as padding. The last length, 01 00 00 04, is 0x04000001, one byte over 64 MiB,
    // and must be refused from the header alone.
    const std::vector<Case> cases = {
        {"three zero bytes", cat(zeros(3), unhex(kStringAb)), {S::Frame}, 3},
        {"nine zeros are padding", cat(zeros(9), unhex(kStringAb)), {S::Frame}, 9},
        {"sixteen zeros", cat(zeros(16), unhex(kStringAb)), {S::Frame}, 16},
        {"seventeen zeros", cat(zeros(17), unhex(kStringAb)), {S::BadHeader}, 0},
        {"bad check, non-zero first byte", unhex("30 50 96 F6 00 00 00 00 01 30 50 96 F6 00 00 00 00 00"),
         {S::BadHeader}, 0},
        {"two frames", cat(unhex(kStringAb), unhex(kHeartbeat)), {S::Frame, S::Frame}, 0},
        {"padding between frames", cat(cat(unhex(kHeartbeat), zeros(5)), unhex(kStringAb)), {S::Frame, S::Frame}, 0},
        {"big frame of length 0", unhex("D0 00 00 00 00 00 00 00 D0"), {S::Frame}, 0},
        {"payload above the ceiling", unhex("D0 00 00 00 01 00 00 04 D5"), {S::TooLarge}, 0},
    };
    for (const auto& c : cases) {
        // Step 4 cuts across the nine-byte header; 1000 exceeds the longest stream (17 + 12 = 29
        // bytes), so everything arrives in one feed.
        for (std::size_t step : {std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            auto got = run(c.stream, step);
            ASSERT_EQ(got.size(), c.statuses.size());
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].status, c.statuses[i]);
            if (got[0].status == S::Frame) {
                EXPECT_EQ(got[0].skipped, c.first_skipped);
            }
        }
    }
}

TEST(FrameReader, RawHeaderOfUnusableWindow) {
    auto got = run(cat(zeros(17), unhex(kStringAb)), 3);
    ASSERT_EQ(got.size(), 1u);
    // After 16 skipped bytes the window is the 17th zero and the first eight bytes of the header.
    EXPECT_EQ(kelvo_test::hex(got[0].raw), "00 C1 10 97 F6 03 00 00 00");
}

TEST(FrameReader, LargePayloadReadStraightIntoFrame) {
    std::vector<std::uint8_t> payload(1 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Frame f = Frame::make(Scope::Response);
    f.set_param_id(77);
    f = std::move(f).with_value(Value::Binary{payload});
    auto bytes = std::vector<std::uint8_t>(f.bytes().begin(), f.bytes().end());

    FrameReader r;
    r.feed(std::span(bytes).first(100));  // header plus the start of the payload
    EXPECT_EQ(r.next().status, FrameReader::Status::NeedMore);
    ASSERT_TRUE(r.in_payload());
    // This is the full payload size, not the remainder: 100 - 9 = 91 payload bytes have already
    // been fed.
    EXPECT_EQ(r.pending_payload_len(), payload.size());
    std::size_t pos = 100;
    while (pos < bytes.size()) {
        // The hole is requested again each round because payload_filled moves it on. The reader
        // cannot see the direct write, so it has to be told how many bytes were placed.
        auto hole = r.payload_hole();
        std::size_t n = std::min<std::size_t>({hole.size(), 65536, bytes.size() - pos});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, hole.begin());
        r.payload_filled(n);
        pos += n;
        auto res = r.next();
        // The frame may appear only with its very last byte; each earlier round must still ask for
        // more.
        if (pos < bytes.size()) {
            EXPECT_EQ(res.status, FrameReader::Status::NeedMore);
        } else {
            ASSERT_EQ(res.status, FrameReader::Status::Frame);
            EXPECT_EQ(res.frame->value(), Value(Value::Binary{payload}));
        }
    }
}
