// MD5 digests of files and texts, and the account encoding of the QR code.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/calls/call_types.hpp"
#include "common/md5.hpp"

namespace bridge {

using Md5 = common::Md5Digest;
using common::md5_hex;
using common::md5_of;

// Streams the file; the failure is the operating system's text.
std::expected<Md5, std::string> md5_of_file(const std::string& path);
// The digest, then the text's bytes each XORed with the XOR of the digest's 16 bytes; as base64.
std::string encode_account(std::string_view text);

OpResult op_MD5(const CallContext& ctx, const nlohmann::json& args);
OpResult op_MD5file(const CallContext& ctx, const nlohmann::json& args);
OpResult op_MD5string(const CallContext& ctx, const nlohmann::json& args);
OpResult op_encodeAccount(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
