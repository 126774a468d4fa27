/*
 * Answers file requests from the generated table: get hashes the key to a slot, follows that slot
 * to an entry and decodes the entry's stream afresh on each call, keeping no cache. iter instead
 * hands out the stored compressed bytes as they are. The lookups only read the generated data,
 * which must outlive the table because just pointers to it are kept.
 */
#include "host/core/embedded_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace host {

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    constexpr size_t kBlock = 4096;
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!st) return std::nullopt;
    std::string out;
    out.reserve(compressed.size());
    uint8_t block[kBlock];
    size_t fed = 0;
    size_t avail_in = 0;
    const uint8_t* next_in = nullptr;
    while (true) {
        // Input goes in by blocks of up to 4096 bytes, the next one only when the decoder has used
        // up the last: 5000 bytes are fed as 4096, then 904.
        if (avail_in == 0 && fed < compressed.size()) {
            next_in = reinterpret_cast<const uint8_t*>(compressed.data()) + fed;
            avail_in = std::min(kBlock, compressed.size() - fed);
            fed += avail_in;
        }
        size_t avail_out = kBlock;
        uint8_t* next_out = block;
        auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(block), kBlock - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS: return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (avail_in == 0 && fed >= compressed.size()) return std::nullopt;  // ended early
                continue;
            default: return std::nullopt;  // damaged
        }
    }
}

const EmbeddedEntry* EmbeddedTable::find(std::string_view key) const {
    if (data_.slot_count == 0) return nullptr;
    const size_t mask = data_.slot_count - 1;
    // The mask wraps the probe round the end of the index: with 8 slots, a start at 7 goes on to
    // 0. Counting n ends the search even when no slot is empty.
    for (size_t i = embedded_key_hash(key) & mask, n = 0; n < data_.slot_count; i = (i + 1) & mask, ++n) {
        uint32_t s = data_.slots[i];
        if (s == 0) return nullptr;
        const EmbeddedEntry& e = data_.entries[s - 1];
        if (e.key == key) return &e;
    }
    return nullptr;
}

std::optional<std::string> EmbeddedTable::get(std::string_view key) const {
    const EmbeddedEntry* e = find(key);
    if (!e) return std::nullopt;
    return brotli_decompress(e->compressed);
}

void EmbeddedTable::iter(const std::function<void(std::string_view, std::string_view)>& fn) const {
    for (size_t i = 0; i < data_.entry_count; ++i) fn(data_.entries[i].key, data_.entries[i].compressed);
}

std::vector<std::string> EmbeddedTable::csp_hashes(std::string_view) const {
    return {data_.script_digests, data_.script_digests + data_.digest_count};
}

}  // namespace host
