// An embedded table built in memory with the build tool's own pieces, for tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "embed_lib.hpp"
#include "host/core/embedded_table.hpp"

// Builds the table's parts in memory from a map of key to plain text, then joins them in data as
// raw pointers and sizes into the member vectors. Those vectors must stay unchanged while data is
// in use.
struct TestTable {
    explicit TestTable(const std::map<std::string, std::string>& files) {
        for (const auto& [key, plain] : files) {
            keys.push_back(key);
            blobs.push_back(embed::brotli_compress(plain));
            // Taken over the plain text, not the compressed blob. Keys "a.css" and "b.js" give two
            // blobs but one digest, so digests do not share the entries' index.
            if (key.ends_with(".js")) digests.push_back(embed::script_digest(plain));
        }
        // Views wait until keys is full: growing the vector moves its strings, and a short
        // string's characters move with it.
        std::vector<std::string_view> views(keys.begin(), keys.end());
        for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], blobs[i]});
        slots = embed::build_slots(views);
        digest_views.assign(digests.begin(), digests.end());
        data = {entries.data(), entries.size(), slots.data(), slots.size(), digest_views.data(), digest_views.size()};
    }
    host::EmbeddedTable table() const { return host::EmbeddedTable(data); }

    std::vector<std::string> keys, blobs, digests;
    std::vector<host::EmbeddedEntry> entries;
    std::vector<uint32_t> slots;
    std::vector<std::string_view> digest_views;
    host::EmbeddedTableData data;
};
