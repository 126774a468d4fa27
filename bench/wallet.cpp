// Wallet values against a real gnome-keyring on a private bus: the program's store-then-read of the largest
// value (256 parts) and of a 100-byte value, beside direct libsecret calls that store and read the same
// items over one session. Run: build/bench/bench_wallet (needs gnome-keyring and dbus-daemon).
#define SECRET_WITH_UNSTABLE 1
// Has to stand before the include, since libsecret declares its service-level calls, which
// direct() uses, only on request.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <benchmark/benchmark.h>

#include <string>

#include "../tests/desktop/keyring_fixture.hpp"
#include "desktop/wallet_format.hpp"
#include "desktop/wallet_service.hpp"
#include "desktop/wallet_value.hpp"

namespace {

using namespace desktop;
constexpr std::string_view kService = "Quorvel Manager";

// Started on the first call and shared by all the benchmarks. Both ways call it ahead of their
// timing loop, so starting the keyring is not measured.
test_support::Keyring& keyring() {
    static test_support::Keyring k;
    return k;
}

// Store and read each open a connection of their own, and the first is gone before the second
// opens. The time therefore includes two openings per iteration, where direct() has one.
void program(benchmark::State& state, const std::string& entry, const std::string& value) {
    keyring();
    for (auto _ : state) {
        {
            auto w = WalletConnection::open();
            if (!w || !secret_write_value(**w, kService, entry, value)) state.SkipWithError("store failed");
        }
        {
            auto w = WalletConnection::open();
            // A failed opening is passed on as the read's error, so the check below covers it
            // together with a failed read, a missing entry and a wrong value.
            auto got = w ? secret_read_value(**w, kService, entry) : std::unexpected(w.error());
            if (!got || !*got || **got != value) state.SkipWithError("read failed");
        }
    }
}

// The table owns copies of the keys and values and frees them with itself, so it may outlive the
// list. The caller must unref it.
GHashTable* attributes(const WalletAttributes& list) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [k, v] : list) g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
    return t;
}

// The same items (parts, then the header) stored and read with the client's own store and lookup calls.
void direct(benchmark::State& state, const std::string& entry, const std::string& value) {
    keyring();
    auto parts = split_wallet_value(value);
    std::vector<std::pair<std::string, std::string>> items;
    if (parts.size() == 1) {
        items.emplace_back(entry, value);
    } else {
        // Part names count from 1. A value of 3 parts gives 4 items, with the header last; a value
        // that fits in one part is stored under the entry name itself, without a header.
        for (size_t i = 0; i < parts.size(); ++i) items.emplace_back(wallet_part_name(entry, i + 1), parts[i]);
        items.emplace_back(entry, wallet_header(parts.size()));
    }
    for (auto _ : state) {
        GError* err = nullptr;
        SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    nullptr, &err);
        if (!s) {
            state.SkipWithError("open failed");
            break;
        }
        for (const auto& [name, v] : items) {
            GHashTable* a = attributes(wallet_item_attributes(kService, name));
            // The content type matters on the way back: secret_value_get_text gives text only for
            // text/plain.
            SecretValue* sv = secret_value_new(v.data(), static_cast<gssize>(v.size()), "text/plain");
            std::string label = wallet_item_label(kService, name);
            if (!secret_service_store_sync(s, nullptr, a, SECRET_COLLECTION_DEFAULT, label.c_str(), sv, nullptr,
                                           nullptr))
                state.SkipWithError("store failed");
            secret_value_unref(sv);
            g_hash_table_unref(a);
        }
        std::string joined;
        // The test comes before the decrement, so the unsigned index runs from the last item down
        // to 0 without wrapping.
        for (size_t i = items.size(); i-- > 0;) {  // the header first, then the parts, as a reader would
            GHashTable* a = attributes(wallet_search_attributes(kService, items[i].first));
            SecretValue* sv = secret_service_lookup_sync(s, nullptr, a, nullptr, nullptr);
            // No GError is asked for, so null stands for both a failed call and no match.
            if (!sv) state.SkipWithError("lookup failed");
            else if (i + 1 < items.size() || items.size() == 1) joined.insert(0, secret_value_get_text(sv));
            if (sv) secret_value_unref(sv);
            g_hash_table_unref(a);
        }
        if (joined != value) state.SkipWithError("read back differs");
        g_object_unref(s);
    }
}

// Fills every part to its limit, the largest value the format holds.
const std::string kLarge(kWalletPartUnits * kWalletMaxParts, 'L');
const std::string kSmall(100, 's');

// The entry names differ between the two ways, so neither reads or overwrites the other's items.
void BM_ProgramLarge(benchmark::State& s) { program(s, "bench-large", kLarge); }
void BM_DirectLarge(benchmark::State& s) { direct(s, "direct-large", kLarge); }
void BM_ProgramSmall(benchmark::State& s) { program(s, "bench-small", kSmall); }
void BM_DirectSmall(benchmark::State& s) { direct(s, "direct-small", kSmall); }

BENCHMARK(BM_ProgramLarge)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DirectLarge)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ProgramSmall)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectSmall)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
