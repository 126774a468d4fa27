/*
 * Makes random keys and checks requests against them and against the application's origin.
 * local_file_path compares the key through same_key before it decodes any of the path, and
 * from_own_origin judges the headers alone.
 */
#include "host/core/request_keys.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include <glib.h>

namespace host {

std::string random_key() {
    std::array<uint8_t, 16> bytes{};
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has.
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (errno != EINTR) std::abort();  // no key is worse than no program
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (uint8_t b : bytes) {
        key.push_back(kHex[b >> 4]);
        key.push_back(kHex[b & 15]);
    }
    return key;
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered without an early exit, which would reveal the position of the first
    // mismatch.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> local_file_path(std::string_view uri_path, std::string_view key) {
    // With a 32-digit key the path needs at least 34 characters, with slashes at 0 and 33; the
    // size test comes first and keeps both indexes in range.
    if (key.empty() || uri_path.size() < key.size() + 2 || uri_path[0] != '/' || uri_path[key.size() + 1] != '/' ||
        !same_key(uri_path.substr(1, key.size()), key))
        return std::nullopt;
    // The rest keeps its leading "/": "/KEY/%2Fetc%2Fhosts" names "//etc/hosts", that is /etc/hosts.
    std::string rest(uri_path.substr(key.size() + 1));
    char* decoded = g_uri_unescape_string(rest.c_str(), nullptr);
    if (!decoded) return std::nullopt;
    std::string path(decoded);
    g_free(decoded);
    return path;
}

bool from_own_origin(const Headers& headers) {
    if (auto origin = find_header(headers, "origin"); origin && *origin != kAppOrigin) return false;
    if (auto referer = find_header(headers, "referer")) {
        std::string_view r = *referer;
        if (!r.starts_with(kAppOrigin)) return false;
        r.remove_prefix(kAppOrigin.size());
        if (!r.empty() && r[0] != '/') return false;  // "app://localhost.evil/" is another origin
    }
    return true;
}

}  // namespace host
