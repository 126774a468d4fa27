/*
 * Computes MD5 digests of files and texts for the page, and the encoded form of an account text.
 * The operations check their argument, call the shared functions and turn a failure into an error
 * that names the path.
 */
#include "bridge/calls/digests.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "bridge/calls/bridge_text.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"
#include "common/md5.hpp"

namespace bridge {
namespace {

std::string os_text(int err) { return common::error_text({err, std::generic_category()}); }

OpResult md5_op(std::string_view op, const nlohmann::json& args) {
    auto path = string_arg(op, args, 0);
    if (!path) return std::unexpected(path.error());
    auto d = md5_of_file(*path);
    if (!d) return std::unexpected(fmt::format("MD5 {}: {}", show_path(*path), d.error()));
    return md5_hex(*d);
}

}  // namespace

std::expected<Md5, std::string> md5_of_file(const std::string& path) {
    // A path that can name no file is refused before it reaches the file reader.
    if (common::names_no_file(path)) return std::unexpected(os_text(EINVAL));
    auto d = common::md5_of_file(path);
    if (!d) return std::unexpected(common::error_text(d.error()));  // a folder fails with "Is a directory"
    return *d;
}

std::string encode_account(std::string_view text) {
    Md5 d = md5_of(text);
    unsigned char k = 0;
    // Folds the 16 digest bytes into one key byte. The digest is written first, so a reader can
    // compute the same byte again and undo the XOR.
    for (auto b : d) k ^= b;
    std::string out(reinterpret_cast<const char*>(d.data()), d.size());
    out.reserve(d.size() + text.size());
    for (char c : text) out.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ k));
    // One byte of text gives 16 + 1 = 17 bytes, which is 24 base64 characters.
    return common::base64_encode(out);
}

OpResult op_MD5(const CallContext&, const nlohmann::json& args) { return md5_op("MD5", args); }
OpResult op_MD5file(const CallContext&, const nlohmann::json& args) { return md5_op("MD5file", args); }

OpResult op_MD5string(const CallContext&, const nlohmann::json& args) {
    // A view is enough, as `args` outlives the call, and it avoids copying a large text.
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
