/*
 * Cuts a byte stream that arrives in arbitrary pieces into whole frames. Bytes enter one buffer at
 * its tail through prepare and commit, and next takes them from the front. A decoded header opens
 * a pending frame, which next fills from the buffer; payload_hole exposes the part still missing,
 * so later bytes can go straight into the frame. An empty result from next means that more bytes
 * are needed.
 */
#include "kelvo/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/log.hpp"

namespace kelvo {

std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    // Unread bytes move to the front before the buffer may grow: with size 100, begin 60, end 90
    // and n 50, the 30 unread bytes move and 70 are free without a resize.
    if (buf_.size() - end_ < n) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    }
    return std::span(buf_).subspan(end_, n);
}

void FrameReader::commit(std::size_t n) { end_ += n; }

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    auto room = prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    commit(bytes.size());
}

std::span<std::uint8_t> FrameReader::payload_hole() {
    if (!pending_) return {};
    return pending_->payload().subspan(filled_);
}

FrameReader::Result FrameReader::next() {
    if (!pending_) {
        for (;;) {
            if (buffered() < kHeaderSize) return {};
            Header window;
            std::memcpy(window.data(), buf_.data() + begin_, kHeaderSize);
            bool padding = std::all_of(window.begin(), window.end(), [](auto b) { return b == 0; });
            if (!padding) {
                auto f = Frame::decode_header(window, max_payload_);
                if (f) {
                    begin_ += kHeaderSize;
                    pending_ = std::move(*f);
                    filled_ = 0;
                    pending_skipped_ = skipped_;
                    skipped_ = 0;
                    break;
                }
                if (f.error() == HeaderError::TooLarge) {
                    Result r;
                    r.status = Status::TooLarge;
                    r.raw = window;
                    return r;
                }
                common::log::debug(kFrameLogTarget, "[Frame] invalid checksum");
            }
            // Decoding was tried first, so a valid header that starts with zero is not eaten as
            // padding. Otherwise the window slides by one byte.
            if (window[0] == 0 && skipped_ < kMaxPaddingSkip) {
                ++begin_;
                ++skipped_;
                continue;
            }
            Result r;
            r.status = Status::BadHeader;
            r.raw = window;
            return r;
        }
    }
    // Payload: take what is buffered, then wait for the rest.
    auto hole = payload_hole();
    std::size_t take = std::min(hole.size(), buffered());
    if (take) {
        std::memcpy(hole.data(), buf_.data() + begin_, take);
        begin_ += take;
        filled_ += take;
    }
    // A frame with an empty payload is complete at once.
    if (filled_ < pending_->payload().size()) return {};
    Result r;
    r.status = Status::Frame;
    r.frame = std::move(pending_);
    r.skipped = pending_skipped_;
    pending_.reset();
    filled_ = 0;
    return r;
}

}  // namespace kelvo
