// Pieces of the build-time embedder, kept apart from its main so the tests can build tables with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

struct File {
    std::string key;  // "/" + path relative to the root, "/"-separated
    std::string compressed;
};

// One brotli stream (quality 11, 4 MiB window).
std::string brotli_compress(std::string_view plain);
// "'sha256-<base64>'" of a script, hashed with every CR LF turned into LF.
std::string script_digest(std::string_view script);
// The hash index of keys: power-of-two length (at least twice the key count), entry index + 1 per slot.
std::vector<uint32_t> build_slots(const std::vector<std::string_view>& keys);
// Keys are printable ASCII with no backslash and no empty, "." or ".." component.
bool valid_key(std::string_view key);
// C++ source defining `symbol` (a qualified function name declared in host/core/embedded_table.hpp).
std::string generate_source(const std::vector<File>& files, const std::vector<std::string>& digests,
                            std::string_view symbol);

}  // namespace embed
