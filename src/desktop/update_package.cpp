/*
 * Picks the package file and address for this machine and checks Ed25519 signatures, without using
 * the network. The extension comes from the AppImage test first and the os-release text second,
 * and is joined with the settings' url and filePrefix into an UpdateTarget. Keys and signatures
 * are decoded to raw bytes and held to lengths of 32 and 64 before verify_signature uses them. No
 * state is kept between calls.
 */
#include "desktop/update_package.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"

namespace desktop {
namespace {

std::optional<std::string> canonical(const char* path) {
    if (!path) return std::nullopt;
    char* real = realpath(path, nullptr);
    if (!real) return std::nullopt;
    std::string s(real);
    free(real);
    return s;
}

bool regular_file(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string os_release_extension(std::string_view text) {
    constexpr std::array<std::string_view, 5> kRpm = {"fedora", "rhel", "centos", "suse", "mandriva"};
    while (!text.empty()) {
        std::string_view line = common::next_line(text);
        if (!line.starts_with("ID=") && !line.starts_with("ID_LIKE=")) continue;
        // A substring match, so ID="opensuse-leap" counts through suse and ID_LIKE="rhel fedora"
        // through rhel.
        for (auto name : kRpm)
            if (line.find(name) != std::string_view::npos) return ".rpm";
    }
    return ".deb";
}

std::expected<UpdateTarget, std::string> update_target_from(const nlohmann::json& settings, std::string_view extension) {
    for (const char* key : {"url", "filePrefix"})
        if (!settings.is_object() || !settings.contains(key) || !settings[key].is_string())
            return std::unexpected(std::string("info/update.json: no ") + key);
    // With url "U//", filePrefix "app" and extension ".deb" the result is U/linux-x86_64/app.deb.
    std::string base = settings["url"].get<std::string>();
    while (!base.empty() && base.back() == '/') base.pop_back();
    UpdateTarget t;
    t.file = settings["filePrefix"].get<std::string>() + std::string(extension);
    t.url = base + "/" + std::string(kPlatform) + "/" + t.file;
    return t;
}

std::optional<std::string> trusted_appimage_from(const char* appimage, const char* appdir, std::string_view exe) {
    if (!appimage || !regular_file(appimage) || !appdir) return std::nullopt;
    auto dir = canonical(appdir);
    auto program = canonical(std::string(exe).c_str());
    // Child processes inherit APPIMAGE and APPDIR, so the program itself must lie under APPDIR;
    // otherwise variables passed down by another AppImage would name the wrong file to replace.
    if (!dir || !program || !roots::path_has_prefix(*program, *dir)) return std::nullopt;
    return std::string(appimage);
}

std::optional<std::string> trusted_appimage() {
    return trusted_appimage_from(std::getenv("APPIMAGE"), std::getenv("APPDIR"), "/proc/self/exe");
}

std::string package_extension() {
    if (trusted_appimage()) return ".AppImage";
    std::ifstream in("/etc/os-release", std::ios::binary);
    // An unreadable file gives empty text, which ends as ".deb".
    std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    return os_release_extension(text);
}

std::expected<std::string, std::string> signing_key(const nlohmann::json& settings) {
    std::string text(kDefaultSigningKey);
    // A signingKey that is present but malformed is an error, not a fall back to the default key.
    if (settings.is_object() && settings.contains("signingKey")) {
        if (!settings["signingKey"].is_string()) return std::unexpected(std::string("info/update.json: bad signingKey"));
        text = settings["signingKey"].get<std::string>();
    }
    auto key = common::base64_decode(common::trim(text));
    if (!key || key->size() != 32) return std::unexpected(std::string("info/update.json: bad signingKey"));
    return *key;
}

std::optional<std::string> parse_signature(std::string_view text) {
    // The limit counts white space too, since it is tested before stripping.
    if (text.size() > kMaxSignatureText) return std::nullopt;
    std::string compact;
    for (char ch : text)
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n' && ch != '\f' && ch != '\v') compact.push_back(ch);
    auto sig = common::base64_decode(compact);
    if (!sig || sig->size() != 64) return std::nullopt;
    return *sig;
}

bool verify_signature(int fd, const std::string& key, const std::string& signature) {
    if (key.size() != 32 || signature.size() != 64) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Ed25519 signs the message whole; a mapping keeps a large package out of the heap.
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is verified as an empty message without a
    // mapping.
    void* data = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (size && data == MAP_FAILED) return false;
    bool ok = false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument must stay null.
    if (pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1)
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              static_cast<const unsigned char*>(data ? data : ""), size) == 1;
    // Both free functions accept null, so a failed allocation needs no separate path.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (data) ::munmap(data, size);
    return ok;
}

}  // namespace desktop
