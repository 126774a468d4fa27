/*
 * Checks how file dialogs are prepared from text: filter descriptions become chooser filters, and
 * a proposed path becomes a starting folder and a file name. Filter text is split into names and
 * raw extensions, which then turn into patterns matching either letter case; the tables mostly
 * check the end result on a chooser request. The path checks run against a small real folder tree,
 * since the answer depends on what exists on disk.
 */
#include "desktop/dialog_filters.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace desktop {
namespace {

struct FilterCase {
    const char* text;
    std::vector<FileFilter> want;  // extensions already case-insensitive
};

TEST(DialogFilters, FilterTextsGiveCaseInsensitiveFilters) {
    // A piece without a name is called "Files". Extensions that differ only in case collapse into
    // one pattern, so "*.txt *.TXT" gives a single entry. A bare star means no restriction and
    // yields no filter, and the same goes for text with no usable extension list, such as "CSV".
    // Characters without case stay as they are: "7z" becomes "7[zZ]".
    const std::vector<FilterCase> cases = {
        {"Text files (*.txt *.TXT)", {{"Text files", {"[tT][xX][tT]"}}}},
        {"*.json", {{"Files", {"[jJ][sS][oO][nN]"}}}},
        {" *.a  *.b ", {{"Files", {"[aA]", "[bB]"}}}},
        {"(*.csv)", {{"Files", {"[cC][sS][vV]"}}}},
        {"Data (json csv)", {{"Data", {"[jJ][sS][oO][nN]", "[cC][sS][vV]"}}}},
        {"Archive (*.tar.gz)", {{"Archive", {"[tT][aA][rR].[gG][zZ]"}}}},
        {"Photos (*.JPEG *.jpg)", {{"Photos", {"[jJ][pP][eE][gG]", "[jJ][pP][gG]"}}}},
        {"All files (*)", {}},
        {"Everything (*.*)", {}},
        {"CSV", {}},
        {"Bad) name (*.x", {}},
        {"", {}},
        {";;", {}},
        {"Images (*.png);;All (*)", {{"Images", {"[pP][nN][gG]"}}}},
        {"A (b) (c)", {{"A", {"[bB]", "[cC]"}}}},
        {"Donn\xc3\xa9" "es (*.d\xc3\xa9)", {{"Donn\xc3\xa9" "es", {"[dD]\xc3\xa9"}}}},
        // Unicode white space (U+3000, U+00A0) trims pieces and separates tokens; "(" and ")" only at the ends.
        {"\xe3\x80\x80" "Docs (*.md\xc2\xa0(*.r(s)))\xe3\x80\x80;;X (a) tail", {{"Docs", {"[mM][dD]", "[rR]([sS]"}}, {"X", {"[aA]"}}}},
        {"Two (*.a);; ;;*.b;", {{"Two", {"[aA]"}}, {"Files", {"[bB];"}}}},
        {"Nums (*.7z *.mp3 *.Mp3)", {{"Nums", {"7[zZ]", "[mM][pP]3"}}}},
    };
    for (const auto& c : cases) {
        // A fresh request for each case, since filters are added to the request.
        host::ChooserRequest r;
        add_dialog_filters(r, c.text);
        EXPECT_EQ(r.filters, c.want) << c.text;
    }
}

// Splitting alone keeps both "TXT" and "txt"; folding case and dropping repeats show up only in
// the filters added to a request.
TEST(DialogFilters, SplitKeepsRawTokens) {
    auto f = split_qt_filters("Text (*.TXT *.txt .Md)");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].extensions, (std::vector<std::string>{"TXT", "txt", "Md"}));
    EXPECT_EQ(clean_filter_token("((*.x))"), "x");
    // Nothing is left once stars and dots are stripped from the ends, so there is no token; a star
    // inside, as in "a*.b", stays.
    EXPECT_EQ(clean_filter_token("*..*"), std::nullopt);
    EXPECT_EQ(clean_filter_token("a*.b"), "a*.b");
}

// The text built from an extension argument goes through the same filter parser, so a bare "txt"
// and "*.txt" end up equal. A name already in the text is kept after "Files".
TEST(DialogFilters, ReadAnyFileFilterText) {
    const std::vector<std::pair<const char*, std::vector<FileFilter>>> cases = {
        {"", {}},
        {"txt", {{"Files", {"[tT][xX][tT]"}}}},
        {"*.txt", {{"Files", {"[tT][xX][tT]"}}}},
        {"*.json *.txt", {{"Files", {"[jJ][sS][oO][nN]", "[tT][xX][tT]"}}}},
        {"(*.json *.txt)", {{"Files", {"[jJ][sS][oO][nN]", "[tT][xX][tT]"}}}},
        {"Text (*.txt)", {{"Files Text", {"[tT][xX][tT]"}}}},
    };
    for (const auto& [ext, want] : cases) {
        host::ChooserRequest r;
        add_dialog_filters(r, read_any_file_filter_text(ext));
        EXPECT_EQ(r.filters, want) << ext;
    }
}

class DialogPaths : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("qm-dialog-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "u");
        test_support::put(dir / "u" / "file.txt", "x");
        // Removing the tree later deletes this link itself and does not follow it.
        std::filesystem::create_directory_symlink(dir / "u", dir / "link");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string p(const std::string& rel) { return (dir / rel).string(); }
    std::filesystem::path dir;
};

TEST_F(DialogPaths, StartingFolderAndSaveName) {
    struct Case {
        std::string path;
        std::optional<std::string> folder;
        std::optional<std::string> name;
    };
    // Folder and name are decided separately: a missing parent gives no folder but still a name,
    // while an existing folder gives no name. The link is returned as written, not as its target.
    // The last path is built with an explicit length of 8 because the NUL inside would otherwise
    // end it.
    const std::vector<Case> cases = {
        {p("u/plan.vyr"), p("u"), "plan.vyr"},           // new file in an existing folder
        {p("u"), p("u"), std::nullopt},                 // a folder: opens there, no name
        {p("link"), p("link"), std::nullopt},           // links followed
        {p("u/file.txt"), p("u"), "file.txt"},          // an existing file proposes its name again
        {p("none/deeper/x.vyr"), std::nullopt, "x.vyr"},
        {"", std::nullopt, std::nullopt},
        {"relative-nothing", std::nullopt, "relative-nothing"},
        {p("u/.."), p("u/.."), std::nullopt},
        {"/", "/", std::nullopt},
        {p("u/bad\xff.vyr"), p("u"), "bad\xef\xbf\xbd.vyr"},
        {std::string("/tmp/a\0b", 8), "/tmp", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_dialog_dir(c.path), c.folder) << c.path;
        EXPECT_EQ(save_file_name(c.path), c.name) << c.path;
    }
}

// A trailing slash or "/." is ignored, so "/a/b/." gives "b"; a path ending in ".." or naming only
// the root or the current folder has no name.
TEST(DialogPathsPure, PlainFileName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a/b.png", "b.png"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"b", "b"},
        {"/a/..", std::nullopt}, {"/", std::nullopt}, {"", std::nullopt}, {".", std::nullopt}, {"/.", std::nullopt},
    };
    for (const auto& [path, want] : cases) {
        auto got = plain_file_name(path);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << path;
    }
}

}  // namespace
}  // namespace desktop
