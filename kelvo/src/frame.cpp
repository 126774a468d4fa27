/*
 * Encodes values into frame bytes and decodes them again. Every setter works directly on the byte
 * array and then renews the check byte, so a frame can be sent at any point while it is being
 * built. Received headers come in through decode_header, which checks them and sizes the payload
 * area; value() then interprets the bytes according to the kind. Small values sit in bytes 4 to 7,
 * while for Big kinds those bytes hold the payload length.
 */
#include "kelvo/frame.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "kelvo/buffer_pool.hpp"

namespace kelvo {

namespace {

// Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Strict UTF-8 check (no overlongs, no surrogates, at most U+10FFFF); unlike GLib's it accepts NUL bytes,
// which a String payload may carry inside the text.
bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::uint8_t c = s[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        // Bounds for the second byte only, which some lead bytes narrow. E0 80 80 fails because E0
        // needs at least A0 (an overlong form), and ED A0 80 fails because ED allows at most 9F (a
        // surrogate).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        // Comparing against the remaining length keeps the reads below inside the span when a
        // sequence is cut off at the end.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

constexpr const char* kScopeNames[] = {"Read", "Write", "Response", "Physical"};

}  // namespace

Scope scope_from_code(std::uint8_t code) { return code <= 3 ? static_cast<Scope>(code) : Scope::Read; }
const char* scope_name(Scope scope) { return kScopeNames[static_cast<int>(scope)]; }

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < 8; ++i) x ^= bytes[i];
    return x;
}

Frame Frame::empty() { return Frame(); }

Frame Frame::make(Scope scope) { return Frame::empty().with_scope(scope); }

HeaderResult Frame::decode_header(const Header& header, std::uint32_t max_payload) {
    // The check byte comes first, because the length in bytes 4 to 7 means nothing in a damaged
    // header.
    if (header[8] != checksum(header)) return {std::nullopt, HeaderError::BadChecksum};
    Frame f;
    std::memcpy(f.bytes_.data(), header.data(), kHeaderSize);
    auto n = f.payload_len();
    // Tested before the resize, so an oversized announcement never causes an allocation.
    if (n > max_payload) return {std::nullopt, HeaderError::TooLarge};
    if (n) f.bytes_.resize(kHeaderSize + n);
    // The error value is only a filler here; callers look at it when frame is empty.
    return {std::move(f), HeaderError::BadChecksum};
}

std::optional<Frame> Frame::from_header(const Header& header) {
    auto f = decode_header(header);
    if (f) return std::move(*f);
    // A header over the payload ceiling also yields nullopt, but without a log line.
    if (f.error() == HeaderError::BadChecksum) common::log::debug(kFrameLogTarget, "[Frame] invalid checksum");
    return std::nullopt;
}

Frame Frame::with_scope(Scope scope) && {
    // Byte 0 is shared: the scope takes the low four bits and the low half of the kind code the
    // high four, which must survive.
    bytes_[0] = static_cast<std::uint8_t>((bytes_[0] & 0xF0) | (static_cast<std::uint8_t>(scope) & 0x0F));
    update_checksum();
    return std::move(*this);
}

Frame& Frame::set_param_id(std::uint32_t id) {
    // Ids are cut to 20 bits. 0xF6965 is spread as 5 into the high half of byte 1, 0x96 into byte
    // 2 and 0xF6 into byte 3; the low half of byte 1 belongs to the kind code.
    id &= 0xFFFFF;
    bytes_[1] = static_cast<std::uint8_t>((bytes_[1] & 0x0F) | ((id & 0x0F) << 4));
    bytes_[2] = static_cast<std::uint8_t>(id >> 4);
    bytes_[3] = static_cast<std::uint8_t>(id >> 12);
    update_checksum();
    return *this;
}

std::uint32_t Frame::param_id() const {
    return std::uint32_t(bytes_[1] >> 4) | std::uint32_t(bytes_[2]) << 4 | std::uint32_t(bytes_[3]) << 12;
}

// The kind test matters because Small kinds keep their value in these bytes: an Int of 5 would
// otherwise announce five payload bytes.
std::uint32_t Frame::payload_len() const { return is_big() ? get_u32(&bytes_[4]) : 0; }

void Frame::encode(const Value& value) {
    auto code = value.kind_code();
    // Every code a Value can have is at most 13 and fits in the high half of byte 0, so the upper
    // kind bits in byte 1 are cleared.
    bytes_[0] = static_cast<std::uint8_t>((bytes_[0] & 0x0F) | ((code & 0x0F) << 4));
    bytes_[1] = static_cast<std::uint8_t>(bytes_[1] & 0xF0);
    // Drops the payload of an earlier value, so encoding again replaces it instead of appending.
    bytes_.resize(kHeaderSize);
    // Reserve first: the payload is appended while v points into the header. Large payloads get a
    // recycled buffer.
    std::size_t need = kHeaderSize;
    if (auto* b = value.get<Value::Binary>()) need += b->v.size();
    if (auto* s = value.get<Value::String>()) need += s->v.size() + 1;
    if (need >= kPooledMinCapacity && bytes_.capacity() < need) {
        auto fresh = take_frame_buffer(need);
        // The header written so far moves to the new buffer, which keeps scope and parameter id.
        fresh.assign(bytes_.begin(), bytes_.end());
        bytes_.swap(fresh);
    }
    bytes_.reserve(need);
    // Must precede taking v, like the reserve above: a reallocation during the appends would leave
    // v dangling.
    if (value.get<Value::Double>()) bytes_.reserve(kHeaderSize + 8);
    std::uint8_t* v = &bytes_[4];
    // Clears what an earlier value left, since one- and two-byte values write only part of the
    // field.
    std::memset(v, 0, 4);
    struct Enc {
        Frame& f;
        std::uint8_t* v;
        void operator()(const Value::Unknown&) const {}
        void operator()(const Value::Bool& x) const { v[0] = x.v ? 1 : 0; }
        void operator()(const Value::Char& x) const { v[0] = x.v; }
        void operator()(const Value::Byte& x) const { v[0] = x.v; }
        void operator()(const Value::Short& x) const { put16(static_cast<std::uint16_t>(x.v)); }
        void operator()(const Value::UShort& x) const { put16(x.v); }
        void operator()(const Value::Int& x) const { put_u32(v, static_cast<std::uint32_t>(x.v)); }
        void operator()(const Value::UInt& x) const { put_u32(v, x.v); }
        void operator()(const Value::Long& x) const { put_u32(v, static_cast<std::uint32_t>(x.v)); }
        void operator()(const Value::ULong& x) const { put_u32(v, x.v); }
        void operator()(const Value::Float& x) const { put_u32(v, std::bit_cast<std::uint32_t>(x.v)); }
        void operator()(const Value::Double& x) const {
            put_u32(v, 8);
            auto bits = std::bit_cast<std::uint64_t>(x.v);
            for (int i = 0; i < 8; ++i) f.bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        void operator()(const Value::String& x) const {
            // The length counts the terminating NUL: "abc" announces 4 and makes a frame of 13
            // bytes.
            put_u32(v, static_cast<std::uint32_t>(x.v.size() + 1));
            append(f.bytes_, std::string_view(x.v));
            f.bytes_.push_back(0);
        }
        void operator()(const Value::Binary& x) const {
            put_u32(v, static_cast<std::uint32_t>(x.v.size()));
            append(f.bytes_, std::span<const std::uint8_t>(x.v));
        }
        void put16(std::uint16_t x) const {
            v[0] = static_cast<std::uint8_t>(x);
            v[1] = static_cast<std::uint8_t>(x >> 8);
        }
    };
    std::visit(Enc{*this, v}, value.variant());
    // Comes last because the check byte covers the value or length bytes just written. The payload
    // itself is not covered.
    update_checksum();
}

Frame Frame::with_value(const Value& value) && {
    encode(value);
    return std::move(*this);
}

Frame Frame::with_value(Value&& value) && {
    encode(value);
    return std::move(*this);
}

Value Frame::value() const {
    const std::uint8_t* v = &bytes_[4];
    auto pay = payload();
    switch (kind_from_code(kind_code())) {
        case Kind::Unknown: return Value::Unknown{};
        case Kind::Bool: return Value::Bool{v[0] != 0};
        case Kind::Char: return Value::Char{v[0]};
        case Kind::UChar: return Value::Byte{v[0]};
        case Kind::Short: return Value::Short{static_cast<std::int16_t>(get_u16(v))};
        case Kind::UShort: return Value::UShort{get_u16(v)};
        case Kind::Int: return Value::Int{static_cast<std::int32_t>(get_u32(v))};
        case Kind::UInt: return Value::UInt{get_u32(v)};
        case Kind::Long: return Value::Long{static_cast<std::int32_t>(get_u32(v))};
        case Kind::ULong: return Value::ULong{get_u32(v)};
        case Kind::Float: return Value::Float{std::bit_cast<float>(get_u32(v))};
        case Kind::Double: {
            // A payload shorter than 8 bytes has no defined value; the missing bytes read as zero.
            std::uint64_t bits = 0;
            // Lowest byte first, mirroring encode; bytes beyond the eighth are ignored.
            for (std::size_t i = 0; i < 8 && i < pay.size(); ++i) bits |= std::uint64_t(pay[i]) << (8 * i);
            return Value::Double{std::bit_cast<double>(bits)};
        }
        case Kind::String: {
            // Invalid UTF-8 gives an empty String, which a caller cannot tell from an empty text.
            if (!valid_utf8(pay)) return Value::String{};
            // All trailing NULs are removed, not just the terminator: 61 62 00 00 reads as "ab",
            // while 61 00 62 00 keeps its inner NUL.
            std::string_view s(reinterpret_cast<const char*>(pay.data()), pay.size());
            while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
            return Value::String{std::string(s)};
        }
        case Kind::Binary: return Value::Binary{std::vector<std::uint8_t>(pay.begin(), pay.end())};
    }
    return Value::Unknown{};
}

// Prints the stored check byte without recomputing it and never decodes the value.
std::string Frame::header_text() const {
    return fmt::format("[{}][scope={}][kind={}][param_id=0x{:05X}][chk=0x{:02X}]", is_big() ? "Big" : "Small",
                       scope_name(scope()), kind_name(kind()), param_id(), bytes_[8]);
}

std::string Frame::to_text() const { return fmt::format("{}[value={}]", header_text(), value().to_text()); }

}  // namespace kelvo
