/*
 * Tests reading entries out of a ZIP project file: the listing, single reads, reads of many names
 * at once, and an optional filter that keeps only start tags. Archives are built with libzip, and
 * where a damaged or misleading one is needed its bytes are patched afterwards and written back.
 * The recurring rule is that one bad entry costs only itself: it yields empty text and a warning
 * while the others are still read. Exceeding the size bound is different and fails the whole call.
 */
#include <zip.h>

#include "archive_fixture.hpp"
#include "bridge/project/knx_archive.hpp"
#include "bridge/calls/project_ops.hpp"
#include "support/bounded.hpp"

namespace bridge_test {
namespace {

struct Entry {
    std::string name;
    std::string data;  // ends with "/" in name: a folder entry
    bool stored = false;
    bool cp437_name = false;
    // Any value from 0 up overrides the stored flag; -1 leaves the choice to it.
    zip_int32_t method = -1;  // another compression method than store or deflate
};

// An ASSERT failing in here ends only this function, not the calling test, which then goes on with
// whatever file exists.
void write_zip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    // Truncating lets one test write the same path twice without keeping entries from the first
    // round.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        zip_int64_t idx;
        zip_flags_t name_flags = e.cp437_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
        if (e.name.ends_with("/")) {
            idx = zip_dir_add(z, e.name.c_str(), name_flags);
        } else {
            // The final 0 leaves the buffer with the caller, and libzip reads it only in
            // zip_close, so the entries must stay alive until then.
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(z, e.name.c_str(), src, name_flags);
            // An explicit method wins, then stored, and deflate is the default.
            zip_int32_t method = e.method >= 0 ? e.method : e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), method, 0);
        }
        ASSERT_GE(idx, 0) << e.name;
    }
    ASSERT_EQ(zip_close(z), 0);
}

class Knx : public ArchiveTest {
protected:
    std::string zip_path() const { return (base() / "p.knxproj").string(); }
    std::string big_xml() const {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "<GroupAddress Id=\"ga-" + std::to_string(i) + "\" Address=\"" + std::to_string(i) + "\"/>\n";
        return s;
    }
};

TEST_F(Knx, ListsEveryEntryInDirectoryOrder) {
    // Byte 0x82 is é in code page 437, so the listing has to return it as the UTF-8 pair C3 A9.
    write_zip(zip_path(), {{"P-0001/", ""}, {"P-0001/0.xml", "<a/>"}, {"M-0083/Hardware.xml", "<h/>", true},
                           {"caf\x82.xml", "x", false, true}});
    EXPECT_EQ(bridge::ets_file_list(zip_path()), "P-0001/\nP-0001/0.xml\nM-0083/Hardware.xml\ncaf\xC3\xA9.xml\n");
    LogCapture log;
    // A missing file and one that is no ZIP both give an empty listing, and neither writes to the
    // log.
    EXPECT_EQ(bridge::ets_file_list((base() / "missing.zip").string()), "");
    put(base() / "not.zip", "plain text, not an archive");
    EXPECT_EQ(bridge::ets_file_list((base() / "not.zip").string()), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Knx, ReadsStoredAndDeflatedEntriesAsText) {
    std::string xml = big_xml();
    // The literal is split after \xFF because a hex escape would otherwise take the following b as
    // another digit.
    write_zip(zip_path(), {{"d.xml", xml}, {"s.xml", xml, true}, {"bom.xml", "\xEF\xBB\xBF<x/>"}, {"bad.xml", "a\xFF" "b", true},
                           {"onlybom", "\xEF\xBB\xBF"}});
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "d.xml"), xml);
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "s.xml"), xml);
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "bom.xml"), "<x/>");
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "onlybom"), "");
    LogCapture log;
    // The invalid byte becomes U+FFFD, in UTF-8 EF BF BD, and the read counts as a success without
    // a warning.
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "bad.xml"), "a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "D.xml"), "");  // names are case-sensitive
    EXPECT_EQ(log.count("ETSProject_readFile: cannot read D.xml from " + zip_path()), 1u);
}

TEST_F(Knx, DamagedEntriesAreRefused) {
    std::string payload(5000, 'q');
    // Stored rather than deflated, so the payload sits in the file unchanged and can be found by a
    // plain search.
    write_zip(zip_path(), {{"s.xml", payload, true}, {"ok.xml", "fine", true}});
    // Flip one byte of the stored data: the CRC no longer matches.
    std::string bytes = slurp(zip_path());
    auto at = bytes.find(payload);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = 'r';
    put(zip_path(), bytes);
    LogCapture log;
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "s.xml"), "");
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "ok.xml"), "fine");
    EXPECT_EQ(log.count("ETSProject_readFile: cannot read s.xml"), 1u);

    // libzip may be built without bzip2, and then such an archive could not be written. Where it
    // can be, the entry is refused on reading but still listed.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
        write_zip(zip_path(), {{"b.xml", payload, false, false, ZIP_CM_BZIP2}});
        EXPECT_EQ(bridge::ets_read_file(zip_path(), "b.xml"), "");
        EXPECT_EQ(bridge::ets_file_list(zip_path()), "b.xml\n");
    }
}

TEST_F(Knx, ReadFilesKeepsOrderAcrossThreads) {
    std::vector<Entry> entries;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        // Lengths grow from nothing to 39 * 97 = 3783 filler letters, so entries take unequal
        // effort and could finish out of order.
        std::string text = "entry " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i) * 97, 'a' + i % 26);
        entries.push_back({"f" + std::to_string(i) + ".xml", text, i % 2 == 0});
    }
    write_zip(zip_path(), entries);
    std::string names;
    for (int i = 39; i >= 0; --i) {
        // Names are asked for in reverse, with leading blanks and CRLF endings that have to be
        // trimmed before the lookup.
        names += "  f" + std::to_string(i) + ".xml\r\n";
        expected += entries[static_cast<size_t>(i)].data + "\n";
        // Blank lines after every seventh name must not count as names; otherwise extra empty
        // lines would appear in the result.
        if (i % 7 == 0) names += "\n \t\n";
    }
    EXPECT_EQ(bridge::ets_read_files(zip_path(), names, ""), expected);
}

TEST_F(Knx, ReadFilesMissingEntriesAndArchives) {
    write_zip(zip_path(), {{"a.xml", "A"}, {"c.xml", "C"}, {"bom.xml", "\xEF\xBB\xBF" "B"}, {"bad.xml", "x\xFFy", true}});
    LogCapture log;
    // The missing b.xml still gets its line feed, so the result keeps one slot per name: "A", an
    // empty one, "C".
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "a.xml\nb.xml\nc.xml", ""), "A\n\nC\n");
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "bom.xml\nbad.xml\na.xml", ""), "B\nx\xEF\xBF\xBDy\nA\n");
    EXPECT_EQ(log.count("ETSProject_readFiles: cannot read b.xml from " + zip_path()), 1u);
    // With a tag the missing entry adds nothing, not even a line feed, and a.xml holds no tag.
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "a.xml\nb.xml", "x"), "");
    EXPECT_EQ(bridge::ets_read_files((base() / "none.zip").string(), "a.xml\nb.xml", ""), "");
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "\n  \n", ""), "");
    // The two warnings are for b.xml, one from the call without a tag and one from the call with
    // it.
    EXPECT_EQ(log.count("cannot read"), 2u);  // no warning for an archive that cannot be opened
}

// One stored record named by a second directory entry would inflate once per name: both are refused.
TEST_F(Knx, EntriesSharingTheirBytesAreRefused) {
    write_zip(zip_path(), {{"a.xml", std::string(100000, 'A')}, {"b.xml", "B"}, {"c.xml", "C"}});
    std::string bytes = slurp(zip_path());
    // PK\1\2 opens a central directory record, so the search passes over the local headers in
    // front of the data. The second hit is the record of b.xml.
    auto a = bytes.find("PK\1\2");
    auto b = bytes.find("PK\1\2", a + 4);
    ASSERT_NE(b, std::string::npos);
    bytes.replace(b + 10, 2, bytes, a + 10, 2);   // method
    bytes.replace(b + 16, 12, bytes, a + 16, 12);  // CRC, sizes
    bytes.replace(b + 42, 4, bytes, a + 42, 4);    // local header offset
    put(zip_path(), bytes);
    LogCapture log;
    // Both names that share the record come back empty, a.xml included, and only c.xml is read.
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "a.xml\nb.xml\nc.xml", ""), "\n\nC\n");
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "b.xml\nc.xml", "A"), "");
    EXPECT_EQ(bridge::ets_read_file(zip_path(), "b.xml"), "");
    // One warning from each of the three reading calls above; the listing below does not look at
    // the data and still shows every name.
    EXPECT_EQ(log.count("cannot read b.xml"), 3u);
    EXPECT_EQ(bridge::ets_file_list(zip_path()), "a.xml\nb.xml\nc.xml\n");
}

// What one call inflates is bounded before anything is inflated: an entry named over and over (or many
// large entries) is refused with an error, well within the memory the bound allows.
TEST_F(Knx, ReadFilesRefusesMoreThanTheCallBound) {
    write_zip(zip_path(), {{"big.xml", std::string(size_t{1} << 20, 'A')}, {"small.xml", "s"}});
    std::string names;
    // 1100 times 1048576 bytes is 1153433600, far over the limit of 268435456, although the
    // archive holds the entry only once.
    for (int i = 0; i < 1100; ++i) names += "big.xml\n";
    for (const char* tag : {"", "A"}) {
        // Runs under a capped address space, so inflating first and counting afterwards would hit
        // the cap instead of returning the error.
        EXPECT_TRUE(test_support::within_address_space(size_t{256} << 20, [&] {
            auto r = bridge::ets_read_files(zip_path(), names, tag);
            return !r && r.error() == "ETSProject_readFiles: the named entries hold 1153433600 bytes, more than the "
                                      "268435456 one call reads";
        })) << tag;
    }
    // Below the bound the call works as usual: 1048576 bytes and a line feed, then "s" and a line
    // feed, which makes three extra.
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "big.xml\nsmall.xml", "").value_or("").size(), (size_t{1} << 20) + 3);
}

// A name holding a line feed would read as two names in the listing: it is left out, with a warning.
TEST_F(Knx, NamesWithALineFeedAreLeftOutOfTheListing) {
    write_zip(zip_path(), {{"a.xml", "A"}, {"x\ny.xml", "X"}, {"b.xml", "B"}});
    LogCapture log;
    EXPECT_EQ(bridge::ets_file_list(zip_path()), "a.xml\nb.xml\n");
    // The log shows the line feed as an escape, so the warning itself stays on one line.
    EXPECT_EQ(log.count("ETSProject_fileList: skipping an entry whose name holds a line feed: \"x\\ny.xml\""), 1u);
}

TEST_F(Knx, ReadFilesWithATagKeepsOnlyStartTags) {
    // Kept tags have white space before their '>', so <T> and <T/> drop out. <Tx b="2"/> is kept
    // because the name is matched as a prefix, and the unfinished <T e at the end is dropped.
    write_zip(zip_path(), {{"0.xml", "<T a=\"1\">x</T><T>y</T><T/><Tx b=\"2\"/><T\tc>"}, {"1.xml", "<T d=\"4\"> <T e"}});
    EXPECT_EQ(bridge::ets_read_files(zip_path(), "0.xml\n1.xml", "T"), "<T a=\"1\">\n<Tx b=\"2\"/>\n<T\tc>\n<T d=\"4\">\n");
}

TEST(StartTags, Table) {
    struct Case {
        // A tag ends at the first '>', even inside quotes, so <T a='>'> gives <T a='>. White space
        // may be a line feed, and a tag without an end gives nothing.
        const char *text, *tag, *out;
    } cases[] = {
        {"<T a>1</T><T>2</T><T/><TT b/>", "T", "<T a>\n<TT b/>\n"},
        {"<T a='>'>", "T", "<T a='>\n"},
        {"<T a><T b", "T", "<T a>\n"},
        {"<T\na>", "T", "<T\na>\n"},
        {"no tags", "T", ""},
        {"<X a>", "T", ""},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, because the function writes into the one it is handed.
        std::string out;
        bridge::extract_start_tags(c.text, c.tag, out);
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST_F(Knx, OperationsTakeStringArguments) {
    write_zip(zip_path(), {{"a.xml", "A"}});
    auto r = bridge::op_ETSProject_readFiles(ctx_, nlohmann::json::array({zip_path(), "a.xml"}));
    // Counted from zero, #2 is the tag: it has to be passed even when no filter is wanted, as an
    // empty string.
    EXPECT_EQ(r.error(), "ETSProject_readFiles: missing string arg #2");
    r = bridge::op_ETSProject_readFile(ctx_, nlohmann::json::array({zip_path(), "a.xml"}));
    EXPECT_EQ(*r, "A");
    r = bridge::op_ETSProject_fileList(ctx_, nlohmann::json::array({zip_path()}));
    EXPECT_EQ(*r, "a.xml\n");
}

}  // namespace
}  // namespace bridge_test
