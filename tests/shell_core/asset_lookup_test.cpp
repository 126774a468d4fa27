/*
 * Tests how a page's files are found: in the compressed table built into the program, in a folder
 * on disk that can override it, and through the path rules on top. EmbeddedTable::get wants the
 * exact key, lookup_asset adds decoding, fallbacks and a content type, and DiskOrEmbeddedAssets
 * tries the folder first. The embed functions are the build-side half that compresses the files
 * and computes the script digests. Most tests share kFiles, so a file added there changes what the
 * listing and digest tests count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "embed_lib.hpp"
#include "host/core/asset_lookup.hpp"
#include "host/core/disk_or_embedded.hpp"
#include "test_table.hpp"

namespace fs = std::filesystem;

namespace {

// The script has a CRLF line end on purpose: get must return it untouched, while its digest is
// taken over the text with LF only. It is also the only script, so exactly one digest is expected.
const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<html>start</html>"},
    {"/.env", "skin=quorvel\n"},
    {"/js/Utilities.js", "var a = 1;\r\nvar b = 2;\n"},
    {"/docs.html", "<p>docs</p>"},
    {"/guide/index.html", "<p>guide</p>"},
    {"/img/a b.png", "\x89PNG\r\n\x1a\nrest"},
    {"/icons/x.svg", "<svg/>"},
    {"/big.txt", std::string(100000, 'x') + "end"},
};

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

TEST(EmbeddedTable, ExactKeyLookupAndDecode) {
    TestTable t(kFiles);
    auto table = t.table();
    EXPECT_EQ(table.get("/index.html"), "<html>start</html>");
    // The table itself does not add a leading slash; only lookup_asset does.
    EXPECT_EQ(table.get("index.html"), std::nullopt);
    EXPECT_EQ(table.get("/big.txt"), kFiles.at("/big.txt"));  // many 4 KiB blocks
    EXPECT_EQ(table.get("/img/a b.png"), kFiles.at("/img/a b.png"));
    EXPECT_EQ(table.get("/js"), std::nullopt);
    size_t n = 0;
    table.iter([&](std::string_view key, std::string_view) { n += kFiles.count(std::string(key)); });
    EXPECT_EQ(n, kFiles.size());
}

TEST(EmbeddedTable, DamagedOrTruncatedStreamAnswersNothing) {
    // Compressed from 20004 bytes; cutting the result in half leaves a valid start without an end,
    // which must give nullopt rather than the part decoded so far.
    std::string good = embed::brotli_compress(std::string(20000, 'q') + "tail");
    EXPECT_TRUE(host::brotli_decompress(good).has_value());
    EXPECT_EQ(host::brotli_decompress(good.substr(0, good.size() / 2)), std::nullopt);
    EXPECT_EQ(host::brotli_decompress("not brotli at all, definitely not"), std::nullopt);
    EXPECT_EQ(host::brotli_decompress(""), std::nullopt);
}

TEST(EmbeddedTable, ScriptDigestsHashLfText) {
    TestTable t(kFiles);
    auto hashes = t.table().csp_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], embed::script_digest("var a = 1;\nvar b = 2;\n"));
    // 32 digest bytes make 44 base64 characters; "sha256-" adds 7 and the two quotes 2, which
    // gives 53.
    EXPECT_EQ(hashes[0].size(), 53u);
    // printf 'abc' | sha256sum | xxd -r -p | base64
    EXPECT_EQ(embed::script_digest("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(EmbeddedTable, BuiltWebAppTableHasNamedFiles) {
    host::EmbeddedTable table(host::embedded::web_app());
    for (const char* key : {"/.env", "/info/update.json", "/components/web/frame.html", "/skins/Skin_quorvel.json"})
        EXPECT_TRUE(table.get(key).has_value()) << key;
    host::EmbeddedTable scaffold(host::embedded::project_scaffold());
    EXPECT_EQ(scaffold.size(), 39u);
    EXPECT_TRUE(scaffold.get("/icons/nyan-cat-rainbow.gif").has_value());
    EXPECT_TRUE(scaffold.get("/fenk-icons/hvac-01").has_value());
}

TEST(EmbedTool, KeysAreChecked) {
    for (const char* ok : {"/index.html", "/.env", "/img/a b.png"}) EXPECT_TRUE(embed::valid_key(ok)) << ok;
    // A key needs a leading slash and may have no empty, "." or ".." segment, no backslash and no
    // trailing slash. A name that merely starts with a dot, like "/.env", is fine.
    for (const char* bad : {"index.html", "/a//b", "/a/./b", "/../x", "/a\\b", "/a/"}) EXPECT_FALSE(embed::valid_key(bad)) << bad;
}

TEST(AssetLookup, PathsAndFallbacks) {
    TestTable t(kFiles);
    auto table = t.table();
    struct Case {
        const char* path;
        const char* content;
        const char* mime;
    } cases[] = {
        {"", "<html>start</html>", "text/html"},
        {"/", "<html>start</html>", "text/html"},
        {"/index.html", "<html>start</html>", "text/html"},
        {".env", "skin=quorvel\n", "text/html"},
        {"/.env", "skin=quorvel\n", "text/html"},
        {"/js/Utilities.js", "var a = 1;\r\nvar b = 2;\n", "text/javascript"},
        {"/docs", "<p>docs</p>", "text/html"},
        {"/guide/", "<p>guide</p>", "text/html"},
        {"/js", "<html>start</html>", "text/html"},
        {"/img/a%20b.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/icons/x.svg", "<svg/>", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        auto a = host::lookup_asset(table, c.path);
        ASSERT_TRUE(a.has_value()) << c.path;
        EXPECT_EQ(a->bytes, c.content) << c.path;
        EXPECT_EQ(a->mime_type, c.mime) << c.path;
    }
    // Without an /index.html there is nothing to fall back to, so a missing file gives no asset.
    TestTable empty(std::map<std::string, std::string>{{"/a.js", "x"}});
    EXPECT_FALSE(host::lookup_asset(empty.table(), "/missing").has_value());
}

TEST(AssetLookup, ContentTypes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* mime;
    } cases[] = {
        {"a.css", "body{}", "text/css"},       {"a.less", "", "text/css"},           {"a.csv", "1,2", "text/csv"},
        {"a.ico", "", "image/vnd.microsoft.icon"}, {"a.mjs", "", "text/javascript"}, {"a.json", "{}", "application/json"},
        {"a.jsonld", "", "application/ld+json"}, {"a.rtf", "", "application/rtf"},   {"a.txt", "hi", "text/plain"},
        {"a.bin", "", "application/octet-stream"}, {"README", "", "text/html"},     {"a.JS", "", "text/html"},
        {"photo.json", "\xff\xd8\xff\xe0", "image/jpeg"}, {"f.woff2", "wOF2....", "font/woff2"},
        {"logo.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"}, {"clip.mp4", "", "video/mp4"},
        {"x.webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::asset_content_type(c.name, c.bytes), c.mime) << c.name;
}

TEST(AssetLookup, PercentDecoding) {
    EXPECT_EQ(host::percent_decode_lossy("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(host::percent_decode_lossy("100%"), "100%");
    // An escape that is incomplete or not hexadecimal stays as written. A decoded byte that is not
    // valid UTF-8 becomes the replacement character.
    EXPECT_EQ(host::percent_decode_lossy("%zz%4"), "%zz%4");
    EXPECT_EQ(host::percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
}

// Sets up a folder with one file that hides a table entry, one that exists only on disk, and one
// outside html that must stay unreachable. The override cell starts empty, so a test has to set it
// before the folder counts.
class DiskOverride : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; the remove_all that
        // follows clears what an earlier run with the same id left behind.
        dir = fs::temp_directory_path() / ("qm-disk-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        write(dir / "html/js/Utilities.js", "disk version");
        write(dir / "html/only-on-disk.txt", "disk only");
        write(dir / "secret.txt", "outside");
        cell = std::make_shared<host::UiDirOverride>();
        source = std::make_unique<host::DiskOrEmbeddedAssets>(std::make_unique<host::EmbeddedTable>(t.data), cell);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Declared first so that it is built before source and destroyed after it.
    TestTable t{kFiles};
    fs::path dir;
    std::shared_ptr<host::UiDirOverride> cell;
    std::unique_ptr<host::DiskOrEmbeddedAssets> source;
};

TEST_F(DiskOverride, EmptyCellAnswersTheTable) {
    auto table = t.table();
    for (const auto& [key, plain] : kFiles) EXPECT_EQ(source->get(key), table.get(key)) << key;
    EXPECT_EQ(source->get("/only-on-disk.txt"), std::nullopt);
}

TEST_F(DiskOverride, DiskFirstThenTable) {
    ASSERT_TRUE(cell->set((dir / "html").string()));
    // The cell can be set only once: the second call returns false and the first folder stays.
    EXPECT_FALSE(cell->set("/elsewhere"));
    EXPECT_EQ(*cell->get(), (dir / "html").string());
    struct Case {
        const char* key;
        std::optional<std::string> want;
    } cases[] = {
        {"/js/Utilities.js", "disk version"},
        {"///js//Utilities.js", "disk version"},
        {"/only-on-disk.txt", "disk only"},
        {"/index.html", "<html>start</html>"},            // missing on disk
        {"/../secret.txt", std::nullopt},                  // never read outside
        {"/js/../../secret.txt", std::nullopt},
        {"/./js/Utilities.js", std::nullopt},              // "." first: table only, which has no such key
        {"///", std::nullopt},
        {"/js", std::nullopt},                             // a folder on disk, nothing in the table
    };
    for (const auto& c : cases) EXPECT_EQ(source->get(c.key), c.want) << c.key;
    fs::remove(dir / "html/js/Utilities.js");
    // The disk is asked again on each get, so once the file is gone the table's version shows
    // through.
    EXPECT_EQ(source->get("/js/Utilities.js"), kFiles.at("/js/Utilities.js"));
    // Listing and digests stay the table's.
    size_t n = 0;
    source->iter([&](std::string_view, std::string_view) { ++n; });
    EXPECT_EQ(n, kFiles.size());
    EXPECT_EQ(source->csp_hashes("/index.html").size(), 1u);
}

TEST_F(DiskOverride, ConcurrentReadersGetWholeFiles) {
    std::vector<std::thread> threads;
    // The threads only count, and the check follows the joins: 4 threads times 50 reads is 200.
    // The cell is empty here, so every read decompresses the table entry.
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (source->get("/big.txt") == kFiles.at("/big.txt")) ++good;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 200);
}
