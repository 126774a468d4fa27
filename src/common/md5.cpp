/*
 * Computes MD5 digests through OpenSSL's EVP interface. The text and file helpers both feed a
 * Md5Stream and take its digest, and the hex forms encode the same 16 raw bytes. The stream's
 * context is initialised on construction and again after each digest, so one stream can serve
 * several messages in turn.
 */
#include "common/md5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include "common/encoding.hpp"

namespace common {

struct Md5Stream::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Ctx() { EVP_DigestInit_ex(md, EVP_md5(), nullptr); }
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Md5Stream::Md5Stream() : ctx_(std::make_unique<Ctx>()) {}
Md5Stream::~Md5Stream() = default;
Md5Stream::Md5Stream(Md5Stream&&) noexcept = default;
Md5Stream& Md5Stream::operator=(Md5Stream&&) noexcept = default;

void Md5Stream::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

Md5Digest Md5Stream::digest() {
    Md5Digest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    // A finalised context takes no more data until it is initialised again; this lets the next
    // update begin a new message.
    EVP_DigestInit_ex(ctx_->md, EVP_md5(), nullptr);
    return out;
}

std::string Md5Stream::hex() { return md5_hex(digest()); }

Md5Digest md5_of(std::string_view bytes) {
    Md5Stream s;
    s.update(bytes);
    return s.digest();
}

std::string md5_hex(std::string_view bytes) { return md5_hex(md5_of(bytes)); }

std::string md5_hex(const Md5Digest& digest) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<Md5Digest, std::error_code> md5_of_file(const std::string& path) {
    // The error number is passed by value, so it is captured before close_fd runs on return and
    // might change errno.
    auto fail = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    Md5Stream md5;
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so nothing is lost by
            // repeating it.
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        md5.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return md5.digest();
}

}  // namespace common
