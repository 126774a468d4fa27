// Finds and assembles frames in a received byte stream, without doing any I/O itself.
//
// Zero bytes in front of a header are padding: while the 9-byte window fails its check byte (or is all zero)
// and starts with a zero byte, it slides on by one byte, at most 16 times. A window that still fails, or a
// header announcing more than kMaxPayload bytes, is unusable and the stream cannot be trusted any further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvo/frame.hpp"

namespace kelvo {

inline constexpr int kMaxPaddingSkip = 16;

class FrameReader {
public:
    explicit FrameReader(std::uint32_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

    enum class Status { NeedMore, Frame, BadHeader, TooLarge };
    struct Result {
        Status status = Status::NeedMore;
        std::optional<Frame> frame;  // Status::Frame
        Header raw{};                // Status::BadHeader / TooLarge: the offending window
        int skipped = 0;             // Status::Frame: padding bytes passed over in front of it
    };

    // Room for up to n more bytes at the end of the buffer; commit says how many were written.
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t n);
    void feed(std::span<const std::uint8_t> bytes);

    // The next event for the bytes buffered so far. After BadHeader or TooLarge the reader is done.
    Result next();

    // True while a header has been read and its payload is still arriving.
    bool in_payload() const { return pending_.has_value(); }
    std::uint32_t pending_payload_len() const { return pending_ ? pending_->payload_len() : 0; }
    // The still-empty part of the pending payload; large payloads are read straight into it.
    std::span<std::uint8_t> payload_hole();
    void payload_filled(std::size_t n) { filled_ += n; }

private:
    std::size_t buffered() const { return end_ - begin_; }

    std::uint32_t max_payload_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::optional<Frame> pending_;
    std::size_t filled_ = 0;
    int skipped_ = 0;
    int pending_skipped_ = 0;
};

}  // namespace kelvo
