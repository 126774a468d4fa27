// Saving to the downloads folder: safe names, fresh names, strict data, nothing overwritten.
#include "bridge/calls/downloads.hpp"
#include "call_fixture.hpp"

namespace calls_test {
namespace {

// Only the part after the last slash or backslash is kept, and each character not allowed becomes
// one underscore. A name that is blank, empty or begins with a dot becomes "download". The number
// goes before the last dot, so "archive.tar.gz" gives "archive.tar (1).gz".
TEST(DownloadNames, Cleaning) {
    struct Case { std::string in, cleaned, first_numbered; };
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report (1).pdf"},
        {"a/b/c.txt", "c.txt", "c (1).txt"},
        {"a\\b\\c.txt", "c.txt", "c (1).txt"},
        {"what?.csv", "what_.csv", "what_ (1).csv"},
        {"  \u00a0 ", "download", "download (1)"},
        {"", "download", "download (1)"},
        {".profile", "download", "download (1)"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
        {"notes.", "notes.", "notes (1)."},
        {"x:*\"<>|y", "x______y", "x______y (1)"},
    };
    for (const auto& c : cases) {
        auto cleaned = bridge::clean_download_name(c.in);
        EXPECT_EQ(cleaned, c.cleaned) << c.in;
        EXPECT_EQ(bridge::numbered_download_name(cleaned, 1), c.first_numbered) << c.in;
    }
}

using Downloads = CallTest;

// The folder does not exist yet, so the first save has to create it. Refused data and a missing
// folder setting are no errors to the page: the call succeeds with an empty path.
TEST_F(Downloads, FreshNamesAndStrictData) {
    roots.downloads = base + "/Downloads";
    const std::string d = base + "/Downloads";
    // White space around the data is dropped, while the line feed inside "aG\nk=" further down
    // makes it invalid.
    EXPECT_EQ(ok({"saveToDownloads", {"report.pdf", " aGk= \n"}}), d + "/report.pdf");
    EXPECT_EQ(ok({"saveToDownloads", {"report.pdf", "aGk="}}), d + "/report (1).pdf");
    EXPECT_EQ(ok({"saveToDownloads", {"report.pdf", "aGk="}}), d + "/report (2).pdf");
    EXPECT_EQ(slurp(d + "/report.pdf"), "hi");
    // A folder takes up a name just as a file does.
    fs::create_directories(d + "/folder");
    EXPECT_EQ(ok({"saveToDownloads", {"folder", "aGk="}}), d + "/folder (1)");
    // A dangling link counts as taken: it is never written through.
    fs::create_symlink(base + "/elsewhere", d + "/link.txt");
    EXPECT_EQ(ok({"saveToDownloads", {"link.txt", "aGk="}}), d + "/link (1).txt");
    EXPECT_FALSE(fs::exists(base + "/elsewhere"));

    EXPECT_EQ(ok({"saveToDownloads", {"x.bin", "data:text/plain;base64,aGk="}}), "");
    EXPECT_EQ(ok({"saveToDownloads", {"x.bin", "aG\nk="}}), "");
    // Data is refused before the name is taken, so no empty file is left behind.
    EXPECT_FALSE(fs::exists(d + "/x.bin"));

    // With no downloads folder known there is nowhere to save, and the answer is again an empty
    // path.
    roots.downloads.reset();
    EXPECT_EQ(ok({"saveToDownloads", {"y.bin", "aGk="}}), "");
}

TEST_F(Downloads, AllNamesTakenOverwritesNothing) {
    const std::string d = base + "/dl";
    roots.downloads = d;
    put(d + "/f", "orig");
    // Together with the plain name this makes 1000 files. The name "f (1000)" is still free, so an
    // empty answer shows that the numbering ends at 999.
    for (int i = 1; i <= 999; ++i) put(d + "/f (" + std::to_string(i) + ")", "orig");
    LogCapture log;
    EXPECT_EQ(ok({"saveToDownloads", {"f", "aGk="}}), "");
    EXPECT_EQ(slurp(d + "/f (999)"), "orig");
    // The page sees only an empty path, so the log has to tell of the failure.
    EXPECT_NE(log.all().find("saveToDownloads"), std::string::npos);
}

}  // namespace
}  // namespace calls_test
