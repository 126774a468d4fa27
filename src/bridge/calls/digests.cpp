#include "bridge/calls/digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bridge/calls/bridge_text.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"

namespace bridge {
namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

MdCtx md5_start() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
    return ctx;
}

Md5 md5_finish(EVP_MD_CTX* ctx) {
    Md5 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
}

std::string os_text(int err) { return common::error_text({err, std::generic_category()}); }

OpResult md5_op(std::string_view op, const nlohmann::json& args) {
    auto path = string_arg(op, args, 0);
    if (!path) return std::unexpected(path.error());
    auto d = md5_of_file(*path);
    if (!d) return std::unexpected(fmt::format("MD5 {}: {}", show_path(*path), d.error()));
    return md5_hex(*d);
}

}  // namespace

Md5 md5_of(std::string_view bytes) {
    auto ctx = md5_start();
    if (!ctx) return {};
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return md5_finish(ctx.get());
}

std::expected<Md5, std::string> md5_of_file(const std::string& path) {
    if (common::names_no_file(path)) return std::unexpected(os_text(EINVAL));
    // Non-blocking open and a type check: a fifo would hang the caller, a device may never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    auto close_fd = std::unique_ptr<int, void (*)(int*)>(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_text(EINVAL));
    auto ctx = md5_start();
    if (!ctx) return std::unexpected(std::string("MD5 is not available"));
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));  // a folder fails here with "Is a directory"
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    return md5_finish(ctx.get());
}

std::string md5_hex(const Md5& digest) {
    return common::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string encode_account(std::string_view text) {
    Md5 d = md5_of(text);
    unsigned char k = 0;
    for (auto b : d) k ^= b;
    std::string out(reinterpret_cast<const char*>(d.data()), d.size());
    out.reserve(d.size() + text.size());
    for (char c : text) out.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ k));
    return common::base64_encode(out);
}

OpResult op_MD5(const CallContext&, const nlohmann::json& args) { return md5_op("MD5", args); }
OpResult op_MD5file(const CallContext&, const nlohmann::json& args) { return md5_op("MD5file", args); }

OpResult op_MD5string(const CallContext&, const nlohmann::json& args) {
    auto text = string_arg_view("MD5string", args, 0);
    if (!text) return std::unexpected(text.error());
    return md5_hex(md5_of(*text));
}

OpResult op_encodeAccount(const CallContext&, const nlohmann::json& args) {
    auto text = string_arg_view("encodeAccount", args, 0);
    if (!text) return std::unexpected(text.error());
    return encode_account(*text);
}

}  // namespace bridge
