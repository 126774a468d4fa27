// File operations: the path rule, text reads and their fallbacks, listings, copies, writes, deletions.
#include <sys/stat.h>

#include "bridge/project/archive_load.hpp"
#include "bridge/calls/desktop_reads.hpp"
#include "bridge/calls/call_paths.hpp"
#include "bridge/calls/file_ops.hpp"
#include "call_fixture.hpp"

namespace calls_test {
namespace {

using FileOps = CallTest;

// A relative text is joined to the html folder and normalised, and may climb as far as the data
// root but no further: ".." is allowed, "../../x" ends beside the root and is refused.
TEST_F(FileOps, BridgePathRule) {
    struct Case { std::string text; std::optional<std::string> want; };
    const Case cases[] = {
        {"", data + "/html"},
        {"///index.html", "///index.html"},  // begins with "/": absolute
        {"./components/a.html", data + "/html/components/a.html"},
        {"..", data},
        {"../project/x", data + "/project/x"},
        {"/etc/../etc/hostname", "/etc/../etc/hostname"},  // absolute: as given
        {"../../x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = bridge::resolve_bridge_path(roots, c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text << " -> " << r.error();
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // The message is fixed to the one refused case, so another refused case needs its own
            // expected text.
            EXPECT_EQ(r.error(), "path escapes data root: ../../x -> " + base + "/x");
        }
    }
    // In a second instance the result is moved as well: "../project/a.png" first becomes
    // data/project/a.png and then the same name below instances/2. An absolute path into the
    // project folder takes the same step.
    use_slot(2);
    EXPECT_EQ(*bridge::resolve_bridge_path(roots, "../project/a.png"), roots.instance + "/project/a.png");
    EXPECT_EQ(*bridge::resolve_bridge_path(roots, data + "/project"), roots.instance + "/project");
}

// A missing file reads as an empty text with a note in the log, whereas a path outside the data
// root, a folder, or bad UTF-8 outside the html folder is an error.
TEST_F(FileOps, ReadTextRules) {
    LogCapture log;
    EXPECT_EQ(ok({"readFile", {"missing.txt"}}), "");
    EXPECT_NE(log.all().find("readFile " + data + "/html/missing.txt: not found, returning empty (Qt-compatible)"),
              std::string::npos);
    EXPECT_EQ(err({"readFile", {"../../../etc/hostname"}}).rfind("path escapes data root: ", 0), 0u);
    // Strict outside the html folder, lenient inside it; a BOM stays.
    put(data + "/bad.txt", "\xFF\xFE");
    EXPECT_EQ(err({"readFile", {"../bad.txt"}}), "readFile " + data + "/bad.txt: stream did not contain valid UTF-8");
    put(data + "/html/bad.txt", "\xFF\xFE");
    roots.html_on_disk = true;
    // Each of the two invalid bytes is replaced by one U+FFFD.
    EXPECT_EQ(ok({"readFile", {"bad.txt"}}), "\xEF\xBF\xBD\xEF\xBF\xBD");
    put(data + "/bom.txt", "\xEF\xBB\xBFhi");
    EXPECT_EQ(ok({"readAbsoluteFile", {data + "/bom.txt"}}), "\xEF\xBB\xBFhi");
    fs::create_directories(data + "/folder");
    EXPECT_EQ(err({"readFile", {"../folder"}}).rfind("readFile " + data + "/folder: ", 0), 0u);
    // A NUL names no file: never shortened to the path before it.
    put(data + "/cut", "must not be read");
    // The call may fail or answer something else; only the content of `cut` must not appear. On a
    // failed reply `["value"]` gives null, which passes.
    EXPECT_NE(call({"readAbsoluteFile", {data + "/cut" + std::string(1, '\0') + "x"}})["value"], "must not be read");
}

// The same name holds different text in memory and on disk, so the answer shows the source. While
// html is not served from disk, the disk is only the fallback, and an absolute path into the html
// folder follows the same rule.
TEST_F(FileOps, EmbeddedFilesComeFirstWhenNotServedFromDisk) {
    mem.files["/js/app.js"] = "embedded";
    put(data + "/html/js/app.js", "disk");
    put(data + "/html/js/only-disk.js", "disk only");
    EXPECT_EQ(ok({"readFile", {"js/app.js"}}), "embedded");
    EXPECT_EQ(ok({"readFile", {"js/only-disk.js"}}), "disk only");
    EXPECT_EQ(ok({"readAbsoluteFile", {data + "/html/js/app.js"}}), "embedded");
    roots.html_on_disk = true;
    EXPECT_EQ(ok({"readFile", {"js/app.js"}}), "disk");
}

TEST_F(FileOps, ListingsOnDisk) {
    const std::string d = data + "/html/dir";
    put(d + "/b.txt", "bb");
    put(d + "/A.txt", "a");
    fs::create_directories(d + "/sub");
    fs::create_symlink(d + "/sub", d + "/link");
    // The reply's value is a string with JSON inside, hence the second parse.
    auto files = json::parse(ok({"fileList", {"dir"}}).get<std::string>());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], json::parse(R"({"name":"A.txt","size":1,"isDir":false})"));
    EXPECT_EQ(files[1]["name"], "b.txt");
    // A link to a folder is listed among the files with isDir false, and folderList leaves it out.
    EXPECT_EQ(files[2]["name"], "link");
    EXPECT_EQ(files[2]["isDir"], false);
    // Compares the raw text to fix the member order name, size, isDir, which the parsed objects
    // above no longer show.
    EXPECT_EQ(ok({"fileList", {"dir"}}).get<std::string>().rfind(R"([{"name":"A.txt","size":1,"isDir":false},)", 0), 0u);
    auto folders = json::parse(ok({"folderList", {"dir"}}).get<std::string>());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0]["name"], "sub");
    EXPECT_EQ(folders[0]["isDir"], true);
    EXPECT_EQ(err({"fileList", {"../../x"}}).rfind("path escapes data root", 0), 0u);
}

// The embedded table has only full keys, so folders are inferred from them: "/js/lib/b.js" makes
// `lib` a folder of size 0 inside `js`. The html folder exists at first but has no `js`, which is
// enough for that listing to fall back.
TEST_F(FileOps, ListingsFallBackToTheEmbeddedFiles) {
    mem.files["/js/a.js"] = "12345";
    mem.files["/js/lib/b.js"] = "x";
    mem.files["/x"] = "file";
    mem.files["/x/y"] = "below";
    mem.files["/copy.html"] = mem.files["/index.html"];  // the start page's bytes: names no file
    auto js = json::parse(ok({"fileList", {"js"}}).get<std::string>());
    ASSERT_EQ(js.size(), 1u);
    EXPECT_EQ(js[0], json::parse(R"({"name":"a.js","size":5,"isDir":false})"));
    EXPECT_EQ(ok({"folderList", {"js"}}), R"([{"name":"lib","size":0,"isDir":true}])");
    fs::remove_all(data + "/html");  // the root listing falls back only when the folder is not on disk
    auto top = json::parse(ok({"fileList", {""}}).get<std::string>());
    std::vector<std::string> names;
    for (auto& e : top) names.push_back(e["name"]);
    // "/x" is a file and also the start of "/x/y", yet it is listed as a file once. `js` is
    // missing because it is a folder.
    EXPECT_EQ(names, (std::vector<std::string>{"copy.html", "index.html", "x"}));
    EXPECT_EQ(top[0]["size"], 0);  // its content is the start page's
    EXPECT_EQ(ok({"fileList", {"js/"}}), ok({"fileList", {"js"}}));  // normalised before the key is made
    // Asked directly, the source does not normalise, so the trailing slash finds nothing; fileList
    // removes it beforehand.
    EXPECT_TRUE(bridge::AssetSource(&mem).list("js/").empty());
    // An answer with the start page's bytes counts as no file, unless the start page itself was
    // asked for.
    EXPECT_EQ(bridge::AssetSource(&mem).get("copy.html"), std::nullopt);
    EXPECT_EQ(bridge::AssetSource(&mem).get("index.html"), mem.files["/index.html"]);
    EXPECT_EQ(bridge::AssetSource(&mem).get(""), std::nullopt);
    EXPECT_EQ(bridge::AssetSource(&mem).get("nothing/here.js"), std::nullopt);
    mem.files["/docs/index.html"] = "docs start";
    mem.files["/page.html"] = "page";
    EXPECT_EQ(bridge::AssetSource(&mem).get("docs"), "docs start");  // the lookup's own fallbacks still apply
    EXPECT_EQ(bridge::AssetSource(&mem).get("page"), "page");
    EXPECT_EQ(ok({"fileList", {"nope"}}), "[]");
    EXPECT_EQ(ok({"fileList", {"../elsewhere"}}), "[]");  // outside the html folder
    // Served from disk, the embedded files are not consulted, and the html folder was removed
    // above, so the listing is empty.
    roots.html_on_disk = true;
    EXPECT_EQ(ok({"fileList", {"js"}}), "[]");
}

// fileCopy never replaces an existing target and answers true or false. fileCopyAbsolute replaces
// it and answers the target's path, or "Source not found".
TEST_F(FileOps, CopyOutcomes) {
    put(data + "/html/src.txt", "source");
    ::chmod((data + "/html/src.txt").c_str(), 0640);
    put(data + "/html/dst.txt", "keep");
    EXPECT_EQ(ok({"fileCopy", {"src.txt", "dst.txt"}}), false);
    EXPECT_EQ(slurp(data + "/html/dst.txt"), "keep");
    EXPECT_EQ(ok({"fileCopy", {"src.txt", "new/dir/copy.txt"}}), true);
    EXPECT_EQ(slurp(data + "/html/new/dir/copy.txt"), "source");
    struct stat st {};
    ::stat((data + "/html/new/dir/copy.txt").c_str(), &st);
    // The copy takes over the permissions of its source; the mask removes the file type from the
    // mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The source is missing, but the target's parent folders are created all the same, as the
    // checks on p/q below show. The absolute copy does likewise with `made`.
    EXPECT_EQ(ok({"fileCopy", {"missing.txt", "p/q/r.txt"}}), false);
    ASSERT_EQ(::mkfifo((data + "/html/fifo").c_str(), 0600), 0);
    EXPECT_EQ(ok({"fileCopy", {"fifo", "from-fifo.txt"}}), false);  // not a regular file: refused, never waited on
    EXPECT_FALSE(fs::exists(data + "/html/from-fifo.txt"));
    EXPECT_TRUE(fs::is_directory(data + "/html/p/q"));
    EXPECT_FALSE(fs::exists(data + "/html/p/q/r.txt"));

    // Absolute copies replace, fall back to embedded files, and answer "Source not found".
    EXPECT_EQ(ok({"fileCopyAbsolute", {base + "/none", base + "/made/dst"}}), "Source not found");
    EXPECT_TRUE(fs::is_directory(base + "/made"));
    EXPECT_EQ(ok({"fileCopyAbsolute", {data + "/html/src.txt", data + "/html/dst.txt"}}), data + "/html/dst.txt");
    EXPECT_EQ(slurp(data + "/html/dst.txt"), "source");
    // The file is only in the table, but the source path lies in the html folder, so the copy is
    // made from memory.
    mem.files["/emb.txt"] = "from table";
    EXPECT_EQ(ok({"fileCopyAbsolute", {data + "/html/emb.txt", base + "/emb.txt"}}), base + "/emb.txt");
    EXPECT_EQ(slurp(base + "/emb.txt"), "from table");
    fs::create_directories(base + "/folder");
    EXPECT_EQ(ok({"fileCopyAbsolute", {base + "/folder", base + "/f2"}}), "Source not found");
}

// Writing creates missing parent folders, but fails if a parent is a file. Deleting something that
// is not there is an error, while creating a folder that already exists succeeds, unless a file
// has the name.
TEST_F(FileOps, WriteDeleteAndFolders) {
    EXPECT_EQ(ok({"writeFileAbsolute", {base + "/w/x/é.txt", "héllo"}}), true);
    EXPECT_EQ(slurp(base + "/w/x/é.txt"), "héllo");
    EXPECT_EQ(err({"writeFileAbsolute", {base + "/w/x/é.txt/sub", "x"}}).rfind("writeFileAbsolute " + base, 0), 0u);
    EXPECT_EQ(err({"deleteFile", {"gone.txt"}}).rfind("deleteFile " + data + "/html/gone.txt: ", 0), 0u);
    EXPECT_EQ(err({"deleteAbsoluteFile", {base + "/gone"}}).rfind("deleteAbsoluteFile " + base + "/gone: ", 0), 0u);
    EXPECT_EQ(ok({"deleteAbsoluteFile", {base + "/w/x/é.txt"}}), true);
    EXPECT_FALSE(fs::exists(base + "/w/x/é.txt"));
    EXPECT_EQ(err({"deleteAbsoluteFile", {base + "/w"}}).rfind("deleteAbsoluteFile", 0), 0u);  // not a folder
    EXPECT_EQ(ok({"createFolder", {"a/b/c"}}), true);
    EXPECT_EQ(ok({"createFolder", {"a/b/c"}}), true);
    EXPECT_TRUE(fs::is_directory(data + "/html/a/b/c"));
    put(data + "/html/plain", "x");
    EXPECT_EQ(err({"createFolder", {"plain"}}).rfind("createFolder " + data + "/html/plain: ", 0), 0u);
}

// A path ending in "/" names the same entry as without it: the writes create the folder that holds it and
// then fail, never leaving a folder of the file's own name behind.
TEST_F(FileOps, TrailingSlashCreatesOnlyTheHoldingFolder) {
    struct Case { std::string op, arg1; };
    const Case cases[] = {
        {"writeFileAbsolute", "text"},
        {"writeFileAbsoluteFromBase64", "QQ=="},
        {"writeFileAbsoluteFromHEXString", "41"},
        {"writeFileAbsoluteFromImageData", "1,1,0,0,0,0"},
        {"fileCopyAbsolute", ""},
        {"fileCopy", ""},
    };
    // The payloads are valid for their operations and the copy source exists, so a failure can
    // only come from the target path.
    put(base + "/src.txt", "s");
    for (const auto& c : cases) {
        // Each operation works in a folder named after itself that does not exist yet, so one case
        // cannot create the folder for another.
        const std::string dir = base + "/" + c.op, target = dir + "/name/";
        // The copies take the target as second argument, the writes as first.
        json reply = c.op == "fileCopyAbsolute" || c.op == "fileCopy" ? call({c.op, {base + "/src.txt", target}})
                                                                       : call({c.op, {target, c.arg1}});
        // Failure has two forms: an error reply, or a successful reply whose value is false, as
        // fileCopy gives.
        const bool failed = !reply.value("ok", false) || reply["value"] == false;
        EXPECT_TRUE(failed) << c.op << " " << reply.dump();
        EXPECT_TRUE(fs::is_directory(dir)) << c.op;
        EXPECT_FALSE(fs::exists(dir + "/name")) << c.op;
    }
}

// The path up to the NUL is that of an existing file, so an operation that cut its argument there
// would read, change or delete `x`. Operations differ in how they refuse: an error, "Source not
// found", false, an empty listing or a width of 0.
TEST_F(FileOps, NulNamesNoFile) {
    const std::string x = base + "/x", nul = base + "/x" + std::string(1, '\0') + "y";
    put(x, "keep");
    EXPECT_FALSE(call({"deleteAbsoluteFile", {nul}})["ok"]);
    EXPECT_FALSE(call({"writeFileAbsolute", {nul, "new"}})["ok"]);
    EXPECT_FALSE(call({"writeFileAbsoluteFromBase64", {nul, "AA=="}})["ok"]);
    EXPECT_FALSE(call({"writeFileAbsoluteFromImageData", {nul, "1,1,0,0,0,0"}})["ok"]);
    EXPECT_FALSE(call({"MD5", {nul}})["ok"]);
    EXPECT_FALSE(call({"fileDataUrl", {nul}})["ok"]);
    EXPECT_FALSE(call({"createFolder", {nul}})["ok"]);
    EXPECT_EQ(ok({"fileCopyAbsolute", {nul, base + "/copy"}}), "Source not found");
    EXPECT_EQ(ok({"fileCopyAbsolute", {x, nul}}), false);
    EXPECT_EQ(ok({"fileCopy", {x, nul}}), false);
    EXPECT_EQ(ok({"fileList", {nul}}), "[]");
    EXPECT_EQ(json::parse(ok({"imageFileInfo", {nul}}).get<std::string>())["width"], 0);
    // Downloads now go into the same folder, so a name cut at the NUL would leave another file
    // there for the count below to find.
    roots.downloads = base;
    EXPECT_EQ(ok({"saveToDownloads", {"x" + std::string(1, '\0') + "y", "AA=="}}), "");
    EXPECT_EQ(slurp(x), "keep");
    EXPECT_FALSE(fs::exists(base + "/copy"));
    // Counts the entries of the base folder, which also catches files created under a name that
    // nobody thought to check.
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2);  // data and x
}

// A NUL followed by ".." would vanish in normalising and leave a path to a real file: refused first.
TEST_F(FileOps, NulBeforeDotDotIsRefusedBeforeNormalising) {
    const std::string target = data + "/html/y";
    const std::string nul(1, '\0');
    // From data/html the text goes into `sub`, back out and up to the base folder, then into the
    // name with the NUL and out again, and ends at data/html/y. Normalised first, it would lie
    // inside the data root and point at a real file.
    const std::string relative = "sub/../../../X" + nul + "/../data/html/y";
    put(target, "keep");
    for (const auto& op : {"deleteFile", "MD5file", "createFolder"}) EXPECT_FALSE(call({op, {relative}})["ok"]) << op;
    EXPECT_FALSE(call({"writeFile", {relative, "new"}})["ok"]);
    // An element that is refused does not fail readFiles, so the check is only that the content
    // was not returned.
    EXPECT_NE(ok({"readFiles", {{relative}}}), json({"keep"}));
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(err({"readFile", {relative}}), "path contains a NUL character: " + relative);

    use_slot(2);  // absolute paths of a second instance are normalised to move them into its folder
    put(roots.instance + "/project/z", "keep");
    // Normalised, this would be data/project/z, which the second instance moves to
    // instances/2/project/z, the file written above. The remapping must leave it alone and the
    // operations must then refuse it.
    const std::string absolute = data + "/x" + nul + "/../project/z";
    EXPECT_EQ(bridge::remap_instance_arg(roots, absolute), std::nullopt);
    EXPECT_FALSE(call({"deleteAbsoluteFile", {absolute}})["ok"]);
    EXPECT_FALSE(call({"writeFileAbsolute", {absolute, "new"}})["ok"]);
    EXPECT_NE(call({"readAbsoluteFile", {absolute}}).value("value", json()), "keep");
    EXPECT_EQ(slurp(roots.instance + "/project/z"), "keep");
    EXPECT_EQ(bridge::safe_join(data, "/project/x" + nul + "/../z"), std::nullopt);
}

// Valid UTF-8 is returned without its byte order mark, which readAbsoluteFile keeps. In anything
// else each byte becomes the character with that value, so E9 turns into C3 A9, and the three
// bytes of a mark turn into three characters.
TEST_F(FileOps, ReadAnyFileDecoding) {
    struct Case { std::string bytes, want; };
    const Case cases[] = {
        {"\xEF\xBB\xBF" "A", "A"},
        {"A\xE9", "A\xC3\xA9"},
        {"\xEF\xBB\xBF\xE9", "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xA9"},  // not UTF-8: no mark removed
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        put(base + "/any", c.bytes);
        auto r = bridge::readAnyFile(base + "/any");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.want);
    }
    // A missing file is a success with empty text, but a folder is an error.
    EXPECT_EQ(*bridge::readAnyFile(base + "/missing"), "");
    fs::create_directories(base + "/dir");
    EXPECT_EQ(bridge::readAnyFile(base + "/dir").error(), "readAnyFile " + base + "/dir: Is a directory");
}

}  // namespace
}  // namespace calls_test
