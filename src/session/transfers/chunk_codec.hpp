// Byte-level helpers of the transfers: MD5 text, the staging-chunk payload and the boolean environment
// switch.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "kelvo/frame.hpp"
#include "kelvo/value.hpp"

namespace session {

// 32 lowercase hexadecimal characters.
std::string md5_hex(std::string_view bytes);

// MD5 fed piece by piece, so a digest is ready when the last piece is written.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(Md5Stream&&) noexcept;
    Md5Stream& operator=(Md5Stream&&) noexcept;
    void update(std::string_view bytes);
    // The digest as text; the stream starts over afterwards.
    std::string hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// One byte holding the name's length (its low 8 bits), the name, the data; as a Binary value.
kelvo::Value chunk_payload(std::string_view name, std::string_view data);
// The whole frame of `scope` and `param_id` carrying chunk_payload(name, data), built with one copy of the
// data (into a recycled buffer) instead of two.
std::vector<std::uint8_t> chunk_frame(kelvo::Scope scope, std::uint32_t param_id, std::string_view name,
                                      std::string_view data);

// The environment switch: 1/on/yes/true and 0/no/off/false (trimmed, any case); anything else, an unset
// variable or one that is not UTF-8 gives the default (absent: false).
bool env_flag(const char* name, std::optional<bool> fallback = std::nullopt);

}  // namespace session
