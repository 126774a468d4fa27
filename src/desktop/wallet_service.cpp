// The object-path calls of the client are needed for the two-step search and the explicit session close.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "desktop/wallet_service.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace desktop {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// open() compares the session's algorithm with this exact text and refuses any other.
constexpr const char* kEncrypted = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kNoProvider = "no secret service provider or dbus session found";
constexpr const char* kLocked = "SS Error: object locked";
// Stands in when the client returns nothing and sets no error either.
constexpr const char* kNoResult = "SS error: result not returned from SS API";

// Owns one GObject reference: it takes over the one it is given without adding its own, and drops
// it at scope end. Copying is deleted because two owners would unref twice; a move leaves the
// source null.
template <class T>
struct GObj {
    T* p = nullptr;
    GObj() = default;
    explicit GObj(T* v) : p(v) {}
    GObj(const GObj&) = delete;
    GObj& operator=(const GObj&) = delete;
    GObj(GObj&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~GObj() { if (p) g_object_unref(p); }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Frees the error at scope end. One Err can serve several calls in a row as long as each failure
// returns at once, because GLib wants the error slot to be null when a call starts.
struct Err {
    GError* e = nullptr;
    ~Err() { if (e) g_error_free(e); }
    GError** out() { return &e; }
};

// The description of a client failure; a missing bus or service reads as the standard sentence.
std::string describe(const GError* e) {
    if (!e) return kNoResult;
    // D-Bus reports an absent service in several ways: the name is unknown, has no owner, or no
    // service file exists to start it.
    if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
        return kNoProvider;
    return e->message;
}

// The message is copied into the result here, so the caller's Err may free the error on return.
std::unexpected<std::string> failed(const GError* e) { return std::unexpected(secret_service_error(describe(e))); }
// Calls the service may answer with a prompt: the client reports a dismissed prompt as a failure without an
// error of its own.
std::unexpected<std::string> failed_prompt(const GError* e) {
    return std::unexpected(secret_service_error(e ? describe(e) : "SS error: prompt dismissed"));
}
std::unexpected<std::string> failed(const char* description) {
    return std::unexpected(secret_service_error(description));
}

// A hash table that borrows the texts of the attribute list (valid while the list lives).
struct Attrs {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    // The table has no destroy functions, so dropping it leaves the strings alone. The list must
    // not be a temporary or change while the table is in use.
    explicit Attrs(const WalletAttributes& list) {
        for (const auto& [k, v] : list) g_hash_table_insert(t, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
    }
    ~Attrs() { g_hash_table_unref(t); }
    Attrs(const Attrs&) = delete;
    Attrs& operator=(const Attrs&) = delete;
};

// Takes over the null-terminated array: the paths are copied out, then the array and its strings
// are freed. A null array adds nothing.
void append_paths(std::vector<std::string>& out, gchar** paths) {
    if (!paths) return;
    for (gchar** p = paths; *p; ++p) out.emplace_back(*p);
    g_strfreev(paths);
}

}  // namespace

std::string secret_service_error(std::string_view description) {
    return fmt::format("Secret Service: {}", description);
}

// Holds the bus connection and the service object, which open() fills in that order. Either can
// still be null when open() gives up early, so the destructor checks both. Lookup, store and
// remove all go through the_item, which finds the entry's single item and refuses a locked one
// before a secret is read or changed.
struct WalletConnection::Impl {
    GDBusConnection* bus = nullptr;
    SecretService* service = nullptr;

    ~Impl() {
        if (service) {
            // The service keeps a session until it is closed or the connection ends; ours outlives us.
            const char* session = secret_service_get_session_dbus_path(service);
            // The path belongs to the service object and the call needs the bus, so both are
            // released only afterwards. The close waits at most 5000 ms, and its failure is
            // ignored because a destructor has nobody to report it to.
            if (session && bus) {
                GVariant* r = g_dbus_connection_call_sync(bus, kBusName, session, "org.freedesktop.Secret.Session",
                                                          "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                          nullptr, nullptr);
                if (r) g_variant_unref(r);
            }
            g_object_unref(service);
        }
        if (bus) g_object_unref(bus);
    }

    // Asks the service for matches first and, if there are none, searches the default collection
    // directly. Locked and unlocked matches are returned together; the_item checks the lock later.
    // If the default collection cannot be determined, that is a failure and not an empty list.
    std::expected<std::vector<std::string>, std::string> find_items(const WalletAttributes& search) {
        Attrs attrs(search);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        Err err;
        if (!secret_service_search_for_dbus_paths_sync(service, nullptr, attrs.t, nullptr, &unlocked, &locked,
                                                       err.out()))
            return failed(err.e);
        std::vector<std::string> items;
        append_paths(items, unlocked);
        append_paths(items, locked);
        if (!items.empty()) return items;

        auto collection = default_collection_path();
        if (!collection) return std::unexpected(collection.error());
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [k, v] : search) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
        // The call takes over the floating parameter tuple, which in turn consumes the builder, so
        // neither is freed here. The reply type is checked by the call, which makes the unpacking
        // below match; -1 means the default timeout.
        GVariant* r = g_dbus_connection_call_sync(bus, kBusName, collection->c_str(),
                                                  "org.freedesktop.Secret.Collection", "SearchItems",
                                                  g_variant_new("(a{ss})", &b), G_VARIANT_TYPE("(ao)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out());
        if (!r) return failed(err.e);
        GVariantIter* iter = nullptr;
        const gchar* path = nullptr;
        // With "&o" each path points into the reply, so it is copied into items before the reply
        // is released.
        g_variant_get(r, "(ao)", &iter);
        while (g_variant_iter_next(iter, "&o", &path)) items.emplace_back(path);
        g_variant_iter_free(iter);
        g_variant_unref(r);
        return items;
    }

    std::expected<std::string, std::string> default_collection_path() {
        Err err;
        gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, err.out());
        // The client can return no path without setting an error, so both cases are told apart to
        // keep a readable message.
        if (!path) return err.e ? failed(err.e) : failed(kNoResult);
        std::string out(path);
        g_free(path);
        return out;
    }

    // The one item of the entry, unlocked; nothing when there is none.
    std::expected<GObj<SecretItem>, std::string> the_item(std::string_view service_name, std::string_view entry) {
        auto items = find_items(wallet_search_attributes(service_name, entry));
        if (!items) return std::unexpected(items.error());
        // An empty GObj in a successful result means that no item exists; callers test it
        // separately from the failure.
        if (items->empty()) return GObj<SecretItem>();
        // Choosing one of several matches could read, overwrite or delete the wrong item, so the
        // entry is refused with the count.
        if (items->size() > 1)
            return std::unexpected(fmt::format("{}: {} matching items in the wallet", entry, items->size()));
        Err err;
        // No flag asks for the secret, so only the item's properties are loaded; lookup fetches
        // the secret itself once the lock check has passed.
        GObj<SecretItem> item(secret_item_new_for_dbus_path_sync(service, items->front().c_str(), SECRET_ITEM_NONE,
                                                                 nullptr, err.out()));
        if (!item) return failed(err.e);
        // Never ask for an unlock: a locked item is the caller's to open in the wallet manager.
        if (secret_item_get_locked(item.get())) return failed(kLocked);
        return item;
    }

    // Brings the item's label and attributes to the wanted ones, writing only what differs.
    std::expected<void, std::string> adopt_wallet_item(SecretItem* item, std::string_view service_name,
                                                       std::string_view entry) {
        Err err;
        std::string label = wallet_item_label(service_name, entry);
        gchar* current = secret_item_get_label(item);
        bool same = current && label == current;
        g_free(current);
        if (!same && !secret_item_set_label_sync(item, label.c_str(), nullptr, err.out())) return failed(err.e);

        auto wanted = wallet_item_attributes(service_name, entry);
        GHashTable* have = secret_item_get_attributes(item);
        // Only the wanted keys are compared, so extra attributes alone cause no write. One missing
        // or different value, such as an absent "server", clears the flag, and the full set of
        // eight is then written.
        bool complete = have != nullptr;
        for (const auto& [k, v] : wanted) {
            if (!complete) break;
            auto* got = static_cast<const char*>(g_hash_table_lookup(have, k.c_str()));
            complete = got && v == got;
        }
        if (have) g_hash_table_unref(have);
        if (complete) return {};
        Attrs attrs(wanted);
        if (!secret_item_set_attributes_sync(item, nullptr, attrs.t, nullptr, err.out())) return failed(err.e);
        return {};
    }

    std::expected<std::optional<std::string>, std::string> lookup(std::string_view service_name,
                                                                  std::string_view entry) {
        auto item = the_item(service_name, entry);
        if (!item) return std::unexpected(item.error());
        // Success with an empty optional: the entry does not exist, which differs from an item
        // holding an empty text.
        if (!*item) return std::optional<std::string>();
        Err err;
        // The item was opened without its secret, so it must be loaded before
        // secret_item_get_secret can return one.
        if (!secret_item_load_secret_sync(item->get(), nullptr, err.out())) return failed(err.e);
        SecretValue* value = secret_item_get_secret(item->get());
        if (!value) return failed(kNoResult);
        gsize len = 0;
        const gchar* bytes = secret_value_get(value, &len);
        // Built from the reported length, so zero bytes inside the secret are kept. The copy is
        // made before the unref, since the bytes belong to the value.
        std::string text(bytes ? bytes : "", bytes ? len : 0);
        secret_value_unref(value);
        // Checked before the item is adopted, so an item with an unreadable value keeps its label
        // and attributes.
        if (!common::is_valid_utf8(text)) return std::unexpected(fmt::format("{}: not UTF-8", entry));
        (void)adopt_wallet_item(item->get(), service_name, entry);  // the value stands even if this fails
        return std::optional<std::string>(std::move(text));
    }

    std::expected<void, std::string> store(std::string_view service_name, std::string_view entry,
                                           std::string_view value) {
        auto item = the_item(service_name, entry);
        if (!item) return std::unexpected(item.error());
        // The client copies the bytes into a reference of ours, which has to be dropped on each
        // way out below.
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        Err err;
        // An existing item keeps its place and only gets a new secret. The label and attributes
        // follow, and unlike in lookup their failure is returned, although the new value is
        // already stored by then.
        if (*item) {
            bool ok = secret_item_set_secret_sync(item->get(), secret, nullptr, err.out());
            secret_value_unref(secret);
            if (!ok) return failed(err.e);
            return adopt_wallet_item(item->get(), service_name, entry);
        }
        auto collection = collection_for_create();
        if (!collection) {
            secret_value_unref(secret);
            return std::unexpected(collection.error());
        }
        auto attrs_list = wallet_item_attributes(service_name, entry);
        Attrs attrs(attrs_list);
        std::string label = wallet_item_label(service_name, entry);
        // The replace flag makes the service overwrite an item with the same attributes instead of
        // adding a second one, which the_item would refuse from then on. The attribute list and
        // label must live until this call returns.
        GObj<SecretItem> created(secret_item_create_sync(collection->get(), nullptr, attrs.t, label.c_str(), secret,
                                                         SECRET_ITEM_CREATE_REPLACE, nullptr, err.out()));
        secret_value_unref(secret);
        if (!created) return failed_prompt(err.e);
        return {};
    }

    // The collection under the alias "default", else a new one labelled "default"; it must be unlocked.
    std::expected<GObj<SecretCollection>, std::string> collection_for_create() {
        auto path = default_collection_path();
        if (!path) {
            GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                      reinterpret_cast<GDestroyNotify>(g_variant_unref));
            // A new variant is floating; sinking it gives the table a real reference, which the
            // table's value destructor releases later. The key is a literal and has no destructor.
            g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                                g_variant_ref_sink(g_variant_new_string("default")));
            Err err;
            gchar* made = secret_service_create_collection_dbus_path_sync(service, props, nullptr,
                                                                          SECRET_COLLECTION_CREATE_NONE, nullptr,
                                                                          err.out());
            g_hash_table_unref(props);
            if (!made) return failed_prompt(err.e);
            path = std::string(made);
            g_free(made);
        }
        Err err;
        GObj<SecretCollection> c(secret_collection_new_for_dbus_path_sync(service, path->c_str(),
                                                                          SECRET_COLLECTION_NONE, nullptr, err.out()));
        if (!c) return failed(err.e);
        // A locked collection is reported to the caller before an item is created in it, as
        // creation could otherwise bring up an unlock prompt.
        if (secret_collection_get_locked(c.get())) return failed(kLocked);
        return c;
    }

    std::expected<void, std::string> remove(std::string_view service_name, std::string_view entry) {
        auto item = the_item(service_name, entry);
        if (!item) return std::unexpected(item.error());
        // Nothing to delete counts as success, so removing the same entry twice is harmless. A
        // locked or ambiguous entry has already failed in the_item.
        if (!*item) return {};
        Err err;
        if (!secret_item_delete_sync(item->get(), nullptr, err.out())) return failed_prompt(err.e);
        return {};
    }
};

WalletConnection::WalletConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, whose destructor closes
// the session.
WalletConnection::~WalletConnection() = default;

// Connects in a fixed order: bus, service, session, then the check of the session's algorithm.
// Each early return destroys impl, which releases whatever was obtained so far and closes a
// session that was already opened.
std::expected<std::unique_ptr<WalletConnection>, std::string> WalletConnection::open() {
    auto impl = std::make_unique<Impl>();
    Err err;
    // The client works over the shared session-bus connection; the session is closed explicitly when done.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
    // The bus error itself is dropped: whatever the cause, the user reads the standard sentence
    // about a missing provider or session.
    if (!impl->bus) return failed(kNoProvider);
    // The toolkit's default ends the whole program when the session bus goes away; a wallet user must not.
    g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
    // A service object of our own (never the client's shared one), so its session is ours to close.
    impl->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, err.out());
    if (!impl->service) return failed(err.e);
    // The session is negotiated here and not at the first secret, because its algorithm can only
    // be checked once it exists.
    if (!secret_service_ensure_session_sync(impl->service, nullptr, err.out())) return failed(err.e);
    // The client falls back to a plain session when the service refuses the encrypted one; secrets would
    // then cross the bus in clear.
    const char* algorithm = secret_service_get_session_algorithms(impl->service);
    // The string_view compares the text; comparing the two C strings directly would compare
    // addresses.
    if (!algorithm || std::string_view(algorithm) != kEncrypted)
        return failed("the service offers no encrypted session");
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<WalletConnection>(new WalletConnection(std::move(impl)));
}

std::expected<std::optional<std::string>, std::string> WalletConnection::lookup(std::string_view service_name,
                                                                                std::string_view entry) {
    return impl_->lookup(service_name, entry);
}
std::expected<void, std::string> WalletConnection::store(std::string_view service_name, std::string_view entry,
                                                         std::string_view value) {
    return impl_->store(service_name, entry, value);
}
std::expected<void, std::string> WalletConnection::remove(std::string_view service_name, std::string_view entry) {
    return impl_->remove(service_name, entry);
}
std::string WalletConnection::session_path() const {
    // The path belongs to the service object and is copied into the returned string, so a caller
    // can keep it after the connection is gone.
    const char* p = secret_service_get_session_dbus_path(impl_->service);
    return p ? p : "";
}

}  // namespace desktop
