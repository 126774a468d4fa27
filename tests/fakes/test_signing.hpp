// An Ed25519 key pair made for a test run, signing files the way a release is signed.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "common/encoding.hpp"

namespace fakes {

class TestSigningKey {
public:
    TestSigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~TestSigningKey() { EVP_PKEY_free(key_); }
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // Base64 of the 32 raw public key bytes, as "signingKey" holds it.
    std::string public_base64() const {
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        return common::base64_encode(std::string_view(reinterpret_cast<char*>(raw), n));
    }
    // Base64 of the 64-byte signature of `data`.
    std::string sign_base64(const std::string& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(ctx);
        return common::base64_encode(std::string_view(reinterpret_cast<char*>(sig), n));
    }

private:
    EVP_PKEY* key_ = nullptr;
};

}  // namespace fakes
