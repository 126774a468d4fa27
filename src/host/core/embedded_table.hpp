// The web application's files compiled into the program: one brotli stream per file, found by exact key
// through an open-addressing hash index that the build tool lays out, so nothing is built at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/file_source.hpp"

namespace host {

struct EmbeddedEntry {
    std::string_view key;         // "/index.html"
    std::string_view compressed;  // one brotli stream
};

// The generated data. `slots` has a power-of-two length; each slot holds an entry index + 1, 0 when empty.
// A key lives at the first slot, probing linearly from embedded_key_hash(key) & (slot_count - 1).
struct EmbeddedTableData {
    const EmbeddedEntry* entries = nullptr;
    size_t entry_count = 0;
    const uint32_t* slots = nullptr;
    size_t slot_count = 0;
    const std::string_view* script_digests = nullptr;  // sorted "'sha256-…'" of every ".js" entry
    size_t digest_count = 0;
};

// FNV-1a, 64 bits; shared by the build tool and the lookup.
constexpr uint64_t embedded_key_hash(std::string_view key) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// Decodes one whole brotli stream in 4 KiB steps; nothing when it is damaged or ends early.
std::optional<std::string> brotli_decompress(std::string_view compressed);

class EmbeddedTable final : public FileSource {
public:
    explicit EmbeddedTable(const EmbeddedTableData& data) : data_(data) {}

    std::optional<std::string> get(std::string_view key) const override;
    void iter(const std::function<void(std::string_view key, std::string_view compressed)>& fn) const override;
    // The script digest list; there are no per-page inline-script digests.
    std::vector<std::string> csp_hashes(std::string_view html_key) const override;

    const EmbeddedEntry* find(std::string_view key) const;
    size_t size() const { return data_.entry_count; }

private:
    EmbeddedTableData data_;
};

namespace embedded {
// The web application (dist/); linked from the qm_assets library.
const EmbeddedTableData& web_app();
// The project scaffold (assets/scaffold/); linked from the qm_scaffold library.
const EmbeddedTableData& project_scaffold();
// The scripts injected into pages (src/host/scripts/); linked from the qm_page_scripts library.
const EmbeddedTableData& page_scripts();
}  // namespace embedded

}  // namespace host
