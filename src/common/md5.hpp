// MD5 digests (OpenSSL's): of a text at once, fed piece by piece, or of a whole regular file.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

using Md5Digest = std::array<unsigned char, 16>;

// MD5 fed piece by piece, so a digest is ready when the last piece is in.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(Md5Stream&&) noexcept;
    Md5Stream& operator=(Md5Stream&&) noexcept;
    void update(std::string_view bytes);
    // The digest; the stream starts over afterwards.
    Md5Digest digest();
    // The digest as 32 lowercase hexadecimal characters; the stream starts over afterwards.
    std::string hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

Md5Digest md5_of(std::string_view bytes);
// 32 lowercase hexadecimal characters.
std::string md5_hex(std::string_view bytes);
std::string md5_hex(const Md5Digest& digest);
// The digest of a regular file, read in blocks (never held whole). Opened without blocking and checked to
// be a regular file first: a fifo would hang the caller, a device may never end.
std::expected<Md5Digest, std::error_code> md5_of_file(const std::string& path);

}  // namespace common
