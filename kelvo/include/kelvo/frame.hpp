// One Kelvo protocol message: a 9-byte header (scope, kind, 20-bit parameter id, four value or length
// bytes, XOR check byte), followed by the payload of the Double, String and Binary kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo/bytes.hpp"
#include "kelvo/value.hpp"

namespace kelvo {

inline constexpr std::string_view kFrameLogTarget = "kelvo_client::frame";
inline constexpr std::size_t kHeaderSize = 9;
// Largest payload a received header may announce; anything larger is an unusable header.
inline constexpr std::uint32_t kMaxPayload = 64u * 1024 * 1024;

enum class Scope : std::uint8_t { Read = 0, Write = 1, Response = 2, Physical = 3 };
// Values 4 to 15 read as Read.
Scope scope_from_code(std::uint8_t code);
const char* scope_name(Scope scope);

using Header = std::array<std::uint8_t, kHeaderSize>;

// XOR of bytes 0 to 7 (the caller guarantees at least 8 bytes).
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

enum class HeaderError { BadChecksum, TooLarge };
class Frame;
struct HeaderResult;

class Frame {
public:
    // Nine zero bytes: scope Read, kind Unknown, param_id 0, check byte 0.
    static Frame empty();
    // Nine zero bytes with the scope set.
    static Frame make(Scope scope);
    // Validates a received header: the check byte, then the payload ceiling. A valid Big header gets an
    // uninitialised payload area of the announced length, which the reader fills.
    static HeaderResult decode_header(const Header& header, std::uint32_t max_payload = kMaxPayload);
    // decode_header as an optional; logs "[Frame] invalid checksum" at debug level on a bad check byte.
    static std::optional<Frame> from_header(const Header& header);

    Frame with_scope(Scope scope) &&;
    Frame& set_param_id(std::uint32_t id);
    Frame with_value(const Value& value) &&;
    Frame with_value(Value&& value) &&;

    std::uint32_t param_id() const;
    Scope scope() const { return scope_from_code(bytes_[0] & 0x0F); }
    std::uint8_t kind_code() const { return static_cast<std::uint8_t>((bytes_[1] & 0x0F) * 16 + (bytes_[0] >> 4)); }
    Kind kind() const { return kind_from_code(kind_code()); }
    bool is_big() const { return is_big_code(kind_code()); }
    // Bytes 4-7 for a Big kind, 0 otherwise.
    std::uint32_t payload_len() const;
    Value value() const;
    // "[Small][scope=Read][kind=UChar][param_id=0xF6965][chk=0x00][value=0]"
    std::string to_text() const;
    // to_text up to and including the check-byte field (for frames whose value must not be shown).
    std::string header_text() const;

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::span<std::uint8_t> payload() { return std::span(bytes_).subspan(kHeaderSize); }
    std::span<const std::uint8_t> payload() const { return std::span(bytes_).subspan(kHeaderSize); }
    Bytes into_bytes() && { return std::move(bytes_); }

    bool operator==(const Frame&) const = default;

private:
    Frame() : bytes_(kHeaderSize, 0) {}
    void update_checksum() { bytes_[8] = checksum(bytes_); }
    void encode(const Value& value);

    Bytes bytes_;
};

// The frame of a valid header, or why the header is unusable (reads like std::expected, which the clang
// used for fuzzing does not offer with this standard library).
struct HeaderResult {
    std::optional<Frame> frame;
    HeaderError err = HeaderError::BadChecksum;

    explicit operator bool() const { return frame.has_value(); }
    Frame& operator*() { return *frame; }
    Frame* operator->() { return &*frame; }
    HeaderError error() const { return err; }
};

}  // namespace kelvo
