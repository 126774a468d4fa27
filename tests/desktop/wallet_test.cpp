/*
 * Runs the wallet client against a real keyring daemon and checks its work through secret-tool and
 * gdbus, which act as independent clients on the same bus. The keyring is shared by the whole
 * process while each test opens its own connection, so entries outlive the test that wrote them
 * and the tests use different entry names. Values go in through secret_write_value or, to plant
 * unusual states, through store or secret-tool. The tests that lock the collection or drop its
 * alias change the keyring for whatever runs after them in the same process.
 */
#include <gtest/gtest.h>

#include <memory>

#include "desktop/wallet_format.hpp"
#include "desktop/wallet_service.hpp"
#include "desktop/wallet_value.hpp"
#include "keyring_fixture.hpp"

namespace desktop {
namespace {

using test_support::PrivateBus;

constexpr std::string_view kService = "Quorvel Manager";

class Wallet : public ::testing::Test {
protected:
    // One keyring for the whole process: the client's bus connection is the process's own.
    static void SetUpTestSuite() {
        // Built on the first call and destroyed at process exit; the pointer only borrows it.
        static test_support::Keyring shared;
        keyring = &shared;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use wallet
        // without checking it.
        ASSERT_TRUE(keyring->ready()) << "gnome-keyring did not come up";
        auto c = WalletConnection::open();
        ASSERT_TRUE(c) << c.error();
        wallet = std::move(*c);
    }

    // What secret-tool finds under the three search attributes of an entry.
    static std::string tool_lookup(const std::string& entry) {
        // Returns an empty string when nothing matches, which the tests use as proof that an item
        // is absent. Parts are items too, so "long#2" can be looked up like any other name.
        return PrivateBus::run({"secret-tool", "lookup", "service", "quorvel-manager", "username", entry, "target",
                                "default"});
    }
    // The attributes are a flat list of alternating names and values. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    static void tool_store(const std::vector<std::string>& attrs, const std::string& value,
                           const std::string& label = "seeded") {
        std::vector<std::string> argv{"secret-tool", "store", "--label=" + label};
        argv.insert(argv.end(), attrs.begin(), attrs.end());
        int st = 0;
        PrivateBus::run(argv, value, &st);
        ASSERT_EQ(st, 0);
    }
    // The entry is passed as $0 instead of being pasted into the script, so the shell does not
    // interpret its characters.
    static std::string attributes_of(const std::string& entry) {
        // The attributes come on standard error.
        return PrivateBus::run({"sh", "-c",
                                "secret-tool search --all service quorvel-manager username \"$0\" target default 2>&1",
                                entry});
    }
    // A failed read is recorded as a test failure and then returned as nullopt, the same as an
    // absent entry. Tests that expect an error call secret_read_value directly.
    std::optional<std::string> read(const std::string& entry) {
        auto r = secret_read_value(*wallet, kService, entry);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::nullopt;
    }
    void write(const std::string& entry, const std::string& value) {
        auto r = secret_write_value(*wallet, kService, entry, value);
        ASSERT_TRUE(r) << r.error();
    }

    static inline test_support::Keyring* keyring = nullptr;
    std::unique_ptr<WalletConnection> wallet;
};

TEST_F(Wallet, ShortRoundTripReadByAnotherClient) {
    EXPECT_EQ(read("absent"), std::nullopt);
    write("token", "s3cr\xc3\xa9t");
    EXPECT_EQ(read("token"), "s3cr\xc3\xa9t");
    EXPECT_EQ(tool_lookup("token"), "s3cr\xc3\xa9t");
    auto attrs = attributes_of("token");
    for (auto want : {"schema = org.qt.keychain", "attribute.server = Quorvel Manager",
                      "attribute.user = token", "attribute.type = plaintext", "label = Quorvel Manager token"})
        EXPECT_NE(attrs.find(want), std::string::npos) << want << "\n" << attrs;
    write("token", "second");
    EXPECT_EQ(tool_lookup("token"), "second");
    // Writing an empty value deletes the entry, so an empty secret cannot be told from an absent
    // one.
    write("token", "");
    EXPECT_EQ(read("token"), std::nullopt);
    write("never-stored", "");  // deleting nothing is fine
}

std::string units(size_t n, char c = 'a') { return std::string(n, c); }

TEST_F(Wallet, LongValuesOverParts) {
    // 1201 units, one more than an item holds: the entry itself then keeps only the header, and
    // the text goes to "long#1" and "long#2".
    const std::string value = units(1200) + "b";
    write("long", value);
    EXPECT_EQ(tool_lookup("long"), "\x01parts:2");
    EXPECT_EQ(tool_lookup("long#1"), units(1200));
    EXPECT_EQ(tool_lookup("long#2"), "b");
    EXPECT_EQ(read("long"), value);

    write("edge", units(1200));  // exactly one item's worth: no header
    EXPECT_EQ(tool_lookup("edge"), units(1200));
    EXPECT_EQ(tool_lookup("edge#1"), "");

    // A short value that looks like a header reads back as itself.
    write("lookalike", "\x01parts:1");
    EXPECT_EQ(read("lookalike"), "\x01parts:1");
    // Such a value is stored the long way although it is short: the entry holds a header for one
    // part and the part holds the text. Stored directly, it would be taken for a header on the
    // next read.
    EXPECT_EQ(tool_lookup("lookalike#1"), "\x01parts:1");
}

TEST_F(Wallet, ShrinkingDeletesStaleParts) {
    // Five parts of 1200 units. The next write needs two, so parts 3 to 5 must be deleted or the
    // old secret would stay in the keyring.
    write("s", units(6000, 'x'));
    EXPECT_EQ(tool_lookup("s#5"), units(1200, 'x'));
    write("s", units(2400, 'y'));
    EXPECT_EQ(tool_lookup("s"), "\x01parts:2");
    EXPECT_EQ(tool_lookup("s#2"), units(1200, 'y'));
    for (auto gone : {"s#3", "s#4", "s#5"}) EXPECT_EQ(tool_lookup(gone), "") << gone;
    EXPECT_EQ(read("s"), units(2400, 'y'));

    write("t", units(6000, 'x'));
    // Going from parts to a single item replaces the header with the value, and all five parts
    // have to go.
    write("t", "short");
    EXPECT_EQ(tool_lookup("t"), "short");
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(tool_lookup("t#" + std::to_string(i)), "") << i;
    EXPECT_EQ(read("t"), "short");
}

TEST_F(Wallet, LargestValueAndHeaderCounts) {
    const std::string big = units(307200, 'z');
    write("big", big);
    EXPECT_EQ(tool_lookup("big"), "\x01parts:256");
    // One unit over 256 full parts is refused. The read after the next store still returns the old
    // value, so the refusal left its parts untouched.
    EXPECT_EQ(secret_write_value(*wallet, kService, "big", big + "z"), std::unexpected(std::string("value too long")));
    // A header from elsewhere that claims more parts reads (and later deletes) only the first 256.
    ASSERT_TRUE(wallet->store(kService, "big", "\x01parts:300"));
    EXPECT_EQ(read("big"), big);
    write("big", "");
    EXPECT_EQ(read("big"), std::nullopt);
    // The header claimed 300 parts when the entry was deleted; the last part within the cap must
    // be gone as well.
    EXPECT_EQ(tool_lookup("big#256"), "");

    // A header with a zero or unreadable count has no parts to join, so the entry reads as an
    // empty string, neither absent nor an error.
    for (auto junk : {"\x01parts:0", "\x01parts:", "\x01parts:two"}) {
        ASSERT_TRUE(wallet->store(kService, "junk", junk));
        EXPECT_EQ(read("junk"), "") << junk;
    }
    ASSERT_TRUE(wallet->store(kService, "gap", "\x01parts:2"));
    ASSERT_TRUE(wallet->store(kService, "gap#1", "a"));
    // A missing part is an error naming the part, so a caller never takes the remaining "a" for
    // the whole value.
    EXPECT_EQ(secret_read_value(*wallet, kService, "gap"), std::unexpected(std::string("gap: part 2 missing")));
}

// A name that the service would cut at U+0000, or that names a part of a long value, reaches nothing.
TEST_F(Wallet, AliasingNamesAreRefusedAndChangeNothing) {
    using namespace std::string_literals;
    write("acct", "kept");
    write("bigv", units(2400, 'q'));
    // Cut at the zero byte, the first two names would both mean "acct"; the other two are the real
    // parts of "bigv".
    for (std::string bad : {"acct\0other"s, "acct\0"s, "bigv#2"s, "bigv#1"s}) {
        auto r = secret_read_value(*wallet, kService, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("invalid wallet name")) << r.error();
        auto w = secret_write_value(*wallet, kService, bad, "overwritten");
        ASSERT_FALSE(w) << bad;
        EXPECT_TRUE(w.error().starts_with("invalid wallet name")) << w.error();
        // An empty value means deletion, so the name has to be refused on that path too.
        EXPECT_FALSE(secret_write_value(*wallet, kService, bad, ""));
    }
    EXPECT_EQ(tool_lookup("acct"), "kept");
    EXPECT_EQ(tool_lookup("bigv#2"), units(1200, 'q'));
    EXPECT_EQ(read("bigv"), units(2400, 'q'));
    write("notes#v2", "fine");
    EXPECT_EQ(read("notes#v2"), "fine");
    EXPECT_EQ(tool_lookup("notes#v2"), "fine");
}

TEST_F(Wallet, TwoMatchingItemsAndBadBytesAreRefused) {
    // The attribute n differs so that the second store adds an item instead of replacing the
    // first. Both still match the three search attributes, and the client refuses to pick one, for
    // reading as well as writing.
    tool_store({"service", "quorvel-manager", "username", "dup", "target", "default", "n", "1"}, "one");
    tool_store({"service", "quorvel-manager", "username", "dup", "target", "default", "n", "2"}, "two");
    const auto refused = std::unexpected(std::string("dup: 2 matching items in the wallet"));
    EXPECT_EQ(secret_read_value(*wallet, kService, "dup"), refused);
    EXPECT_EQ(secret_write_value(*wallet, kService, "dup", "v"), refused);

    // A lone 0xE9 is é in Latin-1 but not valid UTF-8; the read reports it instead of passing the
    // bytes on.
    tool_store({"service", "quorvel-manager", "username", "latin", "target", "default"}, "caf\xe9");
    EXPECT_EQ(secret_read_value(*wallet, kService, "latin"), std::unexpected(std::string("latin: not UTF-8")));
}

TEST_F(Wallet, ReadingAdoptsLabelAndAttributes) {
    tool_store({"service", "quorvel-manager", "username", "old", "target", "default", "extra", "1"}, "kept",
               "some label");
    // The item has three of the eight attributes. Reading it returns the value and also rewrites
    // the label and the attribute set, which drops "extra".
    EXPECT_EQ(read("old"), "kept");
    auto attrs = attributes_of("old");
    EXPECT_NE(attrs.find("label = Quorvel Manager old"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("attribute.type = plaintext"), std::string::npos) << attrs;
    EXPECT_EQ(attrs.find("attribute.extra"), std::string::npos) << attrs;

    // An item with all eight and more keeps its extra attribute.
    tool_store({"service", "quorvel-manager", "username", "full", "target", "default", "application", "qtkeychain",
                "xdg:schema", "org.qt.keychain", "server", "Quorvel Manager", "user", "full", "type", "plaintext",
                "extra", "2"},
               "v", "Quorvel Manager full");
    // Here none of the eight is missing, so the read leaves the attributes as they are.
    EXPECT_EQ(read("full"), "v");
    EXPECT_NE(attributes_of("full").find("attribute.extra = 2"), std::string::npos);
}

TEST_F(Wallet, NoSessionOutlivesItsConnection) {
    // Lists the sessions the service has open. The introspection text has a "node " line for the
    // folder and one for each child; the name starts five characters later and ends at a space, a
    // brace or a line end.
    auto children = [] {
        auto tree = PrivateBus::run({"gdbus", "introspect", "--session", "--dest", "org.freedesktop.secrets",
                                     "--object-path", "/org/freedesktop/secrets/session"});
        std::vector<std::string> nodes;
        for (size_t at = tree.find("node "); at != std::string::npos; at = tree.find("node ", at + 1)) {
            size_t end = tree.find_first_of(" {\n", at + 5);
            nodes.push_back(tree.substr(at + 5, end - at - 5));
        }
        if (!nodes.empty()) nodes.erase(nodes.begin());  // the folder itself
        return nodes;
    };
    write("session-check", "v");
    // Copied while the connection exists, since wallet is reset further down.
    const std::string session = wallet->session_path();
    ASSERT_FALSE(session.empty());
    auto open = children();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(session.ends_with("/" + open[0])) << session;
    // Destroying the connection must close its session at the service, although the process and
    // its bus connection live on.
    wallet.reset();
    EXPECT_EQ(children(), std::vector<std::string>{});
}

// Last: the lock cannot be undone without a prompt (ctest runs each case with a keyring of its own).
TEST_F(Wallet, LockedCollectionRejectsAtOnce) {
    write("locked", "v");
    auto out = PrivateBus::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                "['/org/freedesktop/secrets/collection/login']"});
    // The reply lists what was locked. Without this check a lock that did not take effect would
    // show up only as confusing failures below.
    ASSERT_NE(out.find("login"), std::string::npos) << out;
    const auto locked = std::unexpected(std::string("Secret Service: SS Error: object locked"));
    EXPECT_EQ(secret_read_value(*wallet, kService, "locked"), locked);
    EXPECT_EQ(secret_write_value(*wallet, kService, "locked", "w"), locked);
    EXPECT_EQ(secret_write_value(*wallet, kService, "new-entry", "w"), locked);  // the collection is locked too
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Without the alias "default", a name with no item cannot be told apart from a missing wallet: it fails.
TEST_F(Wallet, NoDefaultCollectionFailsInsteadOfNull) {
    // Pointing an alias at "/" removes it in the Secret Service API.
    PrivateBus::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                     "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SetAlias", "default", "/"});
    EXPECT_EQ(secret_read_value(*wallet, kService, "nowhere"),
              std::unexpected(std::string("Secret Service: SS error: result not returned from SS API")));
}

}  // namespace
}  // namespace desktop
