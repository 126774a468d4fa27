/*
 * Checks how a saved project archive, an SQLite file with rows of type, info and data, is read
 * back into the project folder. Most tests write an archive with RawArchive, run an operation on
 * it, then compare the JSON status and the files on disk. A load has to replace the project as a
 * whole or leave it as it was, so refused and failing archives are followed by checks on the old
 * files. RawArchive must be closed before the load, hence the inner blocks and temporaries. Small
 * tables for the path helpers come last.
 */
#include "archive_fixture.hpp"
#include "common/file_io.hpp"
#include "bridge/project/archive_load.hpp"
#include "bridge/project/archive_save.hpp"
#include "bridge/project/project_files.hpp"
#include "bridge/calls/project_ops.hpp"
#include "bridge/project/project_status.hpp"

namespace bridge_test {
namespace {

class ArchiveLoad : public ArchiveTest {
protected:
    // Archives lie in the temp folder above the data root, so replacing the project folder does
    // not touch them.
    std::string archive(const char* name = "p.vyr") const { return (base() / name).string(); }

    // The current project: project.data and one asset that a refused load must leave alone.
    void seed_current_project() {
        put(project() / "project.data", "current");
        put(assets() / "img/current.png", "cur");
    }
    // Compares with the very texts that seed_current_project writes, so the two must change
    // together.
    void expect_current_project_untouched() {
        EXPECT_EQ(slurp(project() / "project.data"), "current");
        EXPECT_EQ(slurp(assets() / "img/current.png"), "cur");
    }
    using Op = bridge::OpResult (*)(const bridge::CallContext&, const nlohmann::json&);
    // The status text exactly as answered.
    std::string call_text(Op op, const std::string& path) {
        // A refused load is still a successful call: the refusal is in the status field of the
        // answer. An empty result therefore counts as a test failure here.
        auto r = op(ctx_, nlohmann::json::array({path}));
        EXPECT_TRUE(r);
        return r ? r->get<std::string>() : "";
    }
    // If the call gave no value, parsing the empty text throws and ends the test.
    nlohmann::json call(Op op, const std::string& path) { return nlohmann::json::parse(call_text(op, path)); }
};

TEST_F(ArchiveLoad, RoundTripThroughSaveAndTheFourReads) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    put(assets() / "img/a.png", std::string("\0\1\2", 3));
    put(assets() / "deep/er/b.bin", "b");
    put(assets() / "fenk-icons/hvac-01", "svg");
    std::string json = "{\"name\":\"\xC3\xA9\"}";
    bridge::save_project_archive(roots_, "quorvel", json, archive());

    // Makes the project differ from the archive in three ways: files to bring back, a stale file
    // to remove, and files in icons/quorvel and fenk-icons that are not in the archive but must
    // survive.
    fs::remove_all(assets() / "img");
    fs::remove_all(assets() / "deep");
    put(assets() / "stale/old.png", "old");
    put(assets() / "icons/quorvel/tpl.png", "tpl");
    put(assets() / "fenk-icons/own", "kept");

    auto reply = call_text(bridge::op_loadProject, archive());
    EXPECT_EQ(reply, bridge::project_ok_reply(archive(), json));
    // The project is sent as a JSON string holding JSON text, so dump() adds the quotes and
    // escapes. The body checked at the end of this test holds the same text as a bare object
    // instead.
    EXPECT_EQ(reply, "{\"status\":\"ok\",\"path\":\"" + archive() + "\",\"name\":\"p.vyr\",\"project\":" +
                                nlohmann::json(json).dump() + "}");
    EXPECT_EQ(slurp(project() / "project.data"), json);
    EXPECT_EQ(slurp(assets() / "img/a.png"), std::string("\0\1\2", 3));
    EXPECT_EQ(slurp(assets() / "deep/er/b.bin"), "b");
    EXPECT_FALSE(fs::exists(assets() / "stale"));  // emptied folders go as well
    EXPECT_EQ(slurp(assets() / "icons/quorvel/tpl.png"), "tpl");
    EXPECT_EQ(slurp(assets() / "fenk-icons/own"), "kept");

    // Unpacking answers without the project text, while loadProjectConfig answers the same bytes
    // as loadProject.
    EXPECT_EQ(call_text(bridge::op_unpackProject, archive()),
              "{\"status\":\"ok\",\"path\":\"" + archive() + "\",\"name\":\"p.vyr\"}");
    EXPECT_EQ(call_text(bridge::op_loadProjectConfig, archive()), reply);
    auto body = bridge::project_config_body(ctx_, archive());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"ok\":true,\"value\":{\"name\":\"p.vyr\",\"path\":\"" + archive() + "\",\"status\":\"ok\",\"project\":" +
                         json + "}}");
}

// Each case builds one archive that must be refused, and the project is checked after each
// refusal.
TEST_F(ArchiveLoad, RefusedArchivesLeaveTheCurrentProjectAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string load_error;    // loadProject
        // Both errors are compared as prefixes. An empty config_error means that loadProjectConfig
        // is not tried for that case.
        std::string config_error;  // loadProjectConfig
    };
    // Turns a row filler and a table definition into a maker that runs later in the loop, so it
    // captures by copy. The archive is closed when the maker returns, before anything loads it.
    auto raw = [](std::function<void(RawArchive&)> rows, const char* create = "CREATE TABLE vyr_project (type, info, data)") {
        return [=](const std::string& p) {
            RawArchive a(p, create);
            rows(a);
        };
    };
    // The two operations can refuse the same file for different reasons. Without the data column,
    // for example, loadProject rejects the schema, while loadProjectConfig gets as far as finding
    // no 'objects' row.
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "loadProject: no such file ", "loadProject: no such file "},
        {"folder", [](const std::string& p) { fs::create_directories(p); }, "loadProject: no such file ",
         "loadProject: no such file "},
        {"empty file", [](const std::string& p) { put(p, ""); }, "loadProject: unexpected schema: ",
         "loadProject: query failed: "},
        {"not sqlite", [](const std::string& p) { put(p, std::string(4096, 'z')); }, "loadProject: unexpected schema: ",
         "loadProject: query failed: "},
        {"no table", raw([](RawArchive&) {}, "CREATE TABLE other (x)"), "loadProject: unexpected schema: ",
         "loadProject: query failed: "},
        {"missing column", raw([](RawArchive&) {}, "CREATE TABLE vyr_project (type, info)"),
         "loadProject: unexpected schema: ", "loadProject: archive has no 'objects' row"},
        {"integer type", raw([](RawArchive& a) { a.row("'objects'", "'{}'", "NULL").row("7", "'k'", "x'00'"); }),
         "loadProject: bad row: ", ""},
        {"text data", raw([](RawArchive& a) { a.row("'objects'", "'{}'", "NULL").row("'image'", "'/project/assets/a'", "'txt'"); }),
         "loadProject: bad row: ", ""},
        {"blob info", raw([](RawArchive& a) { a.row("'objects'", "x'7b7d'", "NULL"); }), "loadProject: bad row: ",
         "loadProject: query failed: "},
        {"invalid utf-8 type", raw([](RawArchive& a) { a.row("'objects'", "'{}'", "NULL").row("CAST(x'ff' AS TEXT)", "'k'", "NULL"); }),
         "loadProject: bad row: ", ""},
        {"objects without json", raw([](RawArchive& a) { a.row("'image'", "'/project/assets/n.png'", "x'01'").row("'objects'", "NULL", "NULL"); }),
         "loadProject: 'objects' row has no project JSON", "loadProject: 'objects' row has no project JSON"},
        {"no objects row", raw([](RawArchive& a) { a.row("'image'", "'/project/assets/n.png'", "x'01'"); }),
         "loadProject: archive has no 'objects' row - project.data would be empty", "loadProject: archive has no 'objects' row"},
        // Rows made up by the schema rather than stored: an endless view, a virtual table, computed columns,
        // a column default added after the rows (here 3 MB from about 100 KB).
        {"endless view", raw([](RawArchive&) {}, "CREATE VIEW vyr_project AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                 "SELECT x+1 FROM c) SELECT 'other' type, 'k' info, NULL data FROM c"),
         "loadProject: unexpected schema: vyr_project is a view, not a plain table",
         "loadProject: query failed: vyr_project is a view, not a plain table"},
        {"virtual table", raw([](RawArchive&) {}, "CREATE VIRTUAL TABLE vyr_project USING fts4(type, info, data)"),
         "loadProject: unexpected schema: vyr_project is a virtual, not a plain table", "loadProject: query failed: "},
        {"computed blobs", raw([](RawArchive& a) { a.exec("INSERT INTO vyr_project (type, info) VALUES ('objects', '{}')"); },
                               "CREATE TABLE vyr_project (type, info, data AS (zeroblob(600000000)))"),
         "loadProject: unexpected schema: vyr_project has computed columns, not a plain table",
         "loadProject: query failed: vyr_project has computed columns"},
        {"computed text", raw([](RawArchive& a) { a.exec("INSERT INTO vyr_project (type) VALUES ('objects')"); },
                              "CREATE TABLE vyr_project (type, info AS (printf('%.*c', 10, 'x')) STORED, data)"),
         "loadProject: unexpected schema: vyr_project has computed columns, not a plain table", ""},
        {"added default", raw([](RawArchive& a) {
             a.exec("INSERT INTO vyr_project (type, info) VALUES ('objects', '{}')");
             for (int i = 0; i < 30; ++i) a.exec("INSERT INTO vyr_project (type, info) VALUES ('image', '/project/assets/n.png')");
             // 200000 hex digits make a default of 100000 bytes. SQLite stores it once in the
             // schema and does not rewrite the 31 existing rows, yet each of them reads back with
             // the full blob, about 3.1 MB together. The limit must therefore count what is read,
             // not the file size.
             a.exec("ALTER TABLE vyr_project ADD COLUMN data DEFAULT x'" + std::string(200000, 'A') + "'");
         }, "CREATE TABLE vyr_project (type, info)"),
         "loadProject: archive would unpack to more than the ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed_current_project();
        // The case name keeps the archives apart, so no case opens the file of an earlier one.
        std::string path = (base() / (std::string("case-") + c.name)).string();
        c.make(path);
        auto reply = call(bridge::op_loadProject, path);
        EXPECT_EQ(reply["status"], "error");
        EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.load_error)) << reply.dump();
        expect_current_project_untouched();
        // Some refused archives hold n.png, in one case ahead of the faulty 'objects' row, so this
        // shows that no image reaches the project before the refusal.
        EXPECT_FALSE(fs::exists(assets() / "n.png"));
        if (!c.config_error.empty()) {
            auto conf = call(bridge::op_loadProjectConfig, path);
            EXPECT_TRUE(conf["message"].get<std::string>().starts_with(c.config_error)) << conf.dump();
        }
    }
    EXPECT_EQ(call_text(bridge::op_loadProject, ""), "{\"status\":\"error\",\"message\":\"loadProject: empty project path\"}");
    // Here the failure comes back as the error side of the result, not as a status text.
    auto none = bridge::project_config_body(ctx_, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "loadProject: empty project path");
}

TEST_F(ArchiveLoad, KeysAreConfinedToTheProjectFolder) {
    LogCapture log;
    put(roots_.html + "/index.html", "page");
    {
        RawArchive a(archive());
        a.row("'objects'", "'{}'", "NULL");
        // Eight keys that name nothing usable inside the project folder: they climb out, lie
        // elsewhere under the data root, name only the folder, or hold a zero byte. The count of
        // skip messages below must match this list.
        for (const char* key : {"'/../x.png'", "'///'", "''", "'/html/index.html'", "'/instances/1/project/x'",
                                "'/project'", "'/project/../../x'", "'/project/assets/n' || char(0) || 'ul'"})
            a.row("'image'", key, "x'41'");
        // A key without the leading slash is accepted, and in the next one "d/.." cancels out,
        // leaving assets/dot.png.
        a.row("'image'", "'project/assets/plain.png'", "x'42'");
        a.row("'image'", "'/project/assets/./d/../dot.png'", "x'43'");
        // Rows without a key or without data are passed over: they write nothing, add no skip
        // message and are not counted as images.
        a.row("'image'", "NULL", "x'44'");
        a.row("'image'", "'/project/assets/nodata.png'", "NULL");
        a.row("'thumbnail'", "'/project/assets/t.png'", "x'45'");
        // The type holds a quote and the control character U+0085, which must appear escaped in
        // the log.
        a.row("'thumb\"' || char(133)", "'/project/assets/t2.png'", "x'46'");
    }
    auto reply = call(bridge::op_loadProject, archive());
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(slurp(assets() / "plain.png"), "B");
    EXPECT_EQ(slurp(assets() / "dot.png"), "C");
    EXPECT_FALSE(fs::exists(assets() / "nodata.png"));
    EXPECT_FALSE(fs::exists(assets() / "t.png"));
    EXPECT_EQ(slurp(roots_.html + "/index.html"), "page");
    EXPECT_FALSE(fs::exists(base() / "x.png"));
    EXPECT_FALSE(fs::exists(roots_.data + "/instances"));
    EXPECT_EQ(log.count("loadProject: skipping image outside data root: "), 8u);
    // Had the key been cut at its zero byte, a file named n would be here.
    EXPECT_FALSE(fs::exists(assets() / "n"));
    EXPECT_EQ(log.count("loadProject: ignoring row type \"thumbnail\""), 1u);
    EXPECT_EQ(log.count("loadProject: ignoring row type \"thumb\\\"\\u{85}\""), 1u);
    // Only plain.png and dot.png count as images.
    EXPECT_EQ(log.count("loadProject: unpacked project.data + 2 image(s) from " + archive()), 1u);
}

TEST_F(ArchiveLoad, LinksNeitherLeadWritesNorRemovalsOutside) {
    fs::create_directories(base() / "outside");
    put(base() / "outside/victim", "safe");
    fs::create_directories(assets() / "fenk-icons");
    fs::create_directory_symlink(base() / "outside", assets() / "fenk-icons/link");  // kept folder: survives clearing
    fs::create_directory_symlink(base() / "outside", assets() / "gone");             // removed as a link
    {
        RawArchive a(archive());
        a.row("'objects'", "'{}'", "NULL");
        // Both keys run through the link in the kept folder, one to an existing file and one to a
        // new name. Neither may reach the folder outside, and the load still answers ok.
        a.row("'image'", "'/project/assets/fenk-icons/link/victim'", "x'58'");
        a.row("'image'", "'/project/assets/fenk-icons/link/new'", "x'58'");
    }
    auto reply = call(bridge::op_loadProject, archive());
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(slurp(base() / "outside/victim"), "safe");
    EXPECT_FALSE(fs::exists(base() / "outside/new"));
    // symlink_status looks at the link itself. A plain exists() would follow it and report on the
    // target folder instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(assets() / "gone")));
}

// The new project is built beside the current one: a write failing late leaves the current one as it was,
// and nothing of the attempt behind.
TEST_F(ArchiveLoad, AFailedWriteLeavesTheCurrentProjectAsItWas) {
    // The keys become image rows in this order, and the error is compared as a whole.
    struct Case { std::vector<std::string> keys; std::string error; };
    const std::string long_name = "/project/assets/" + std::string(300, 'n') + ".png";
    // In the first case f is written as a file and is then needed as a folder for f/x.png. In the
    // second the name has 304 characters, more than common file systems allow. substr(8) drops
    // "/project", which project() already ends with, and the messages name the final place rather
    // than the folder used for building.
    const Case cases[] = {
        {{"/project/assets/first.png", "/project/assets/f", "/project/assets/f/x.png", "/project/assets/later.png"},
         "loadProject mkdir " + (assets() / "f").string() + ": Not a directory"},
        {{"/project/assets/first.png", long_name}, "loadProject: writing " + project().string() + long_name.substr(8) +
                                                       ": File name too long"},
    };
    put(assets() / "fenk-icons/own", "kept");
    for (const auto& c : cases) {
        seed_current_project();
        {
            RawArchive a(archive());
            // The archive file is used again in each round. Its CREATE TABLE then fails without
            // notice because the table exists, so the old rows have to be deleted.
            a.exec("DELETE FROM vyr_project");
            a.row("'objects'", "'{\"v\":1}'", "NULL");
            for (const auto& k : c.keys) a.row("'image'", "'" + k + "'", "x'31'");
        }
        auto reply = call(bridge::op_loadProject, archive());
        EXPECT_EQ(reply["status"], "error");
        EXPECT_EQ(reply["message"], c.error);
        expect_current_project_untouched();
        EXPECT_EQ(slurp(assets() / "fenk-icons/own"), "kept");
        EXPECT_FALSE(fs::exists(assets() / "first.png"));
        // A build folder left behind would be a third entry beside html and project.
        EXPECT_EQ(std::distance(fs::directory_iterator(roots_.instance), fs::directory_iterator()), 2);  // html, project
    }
    // A kept file that the archive also holds is replaced in the new project, never written through.
    {
        RawArchive a(archive());
        a.exec("DELETE FROM vyr_project");
        a.row("'objects'", "'{}'", "NULL").row("'image'", "'/project/assets/fenk-icons/own'", "x'4e'");
        // x is first a file and then needed as a folder, which makes the load fail after the row
        // for fenk-icons/own.
        a.row("'image'", "'/project/assets/x'", "x'31'").row("'image'", "'/project/assets/x/y'", "x'31'");
    }
    // The hard link shares its contents with the kept file. If the load wrote 'N' into that file
    // instead of making a new one, the change would show through this second name.
    fs::create_hard_link(assets() / "fenk-icons/own", base() / "outside-link");
    EXPECT_EQ(call(bridge::op_loadProject, archive())["status"], "error");
    EXPECT_EQ(slurp(base() / "outside-link"), "kept");
}

// A load left unfinished by a kill leaves its folder beside the project; the next load removes it.
TEST_F(ArchiveLoad, LeftoversOfAKilledLoadGo) {
    // The leftover lies in the instance folder, beside the project and not in it.
    put(fs::path(roots_.instance) / ".project-load-abcdefgh/assets/x", "x");
    // The temporary RawArchive is closed at the end of this statement, so the load finds a
    // finished file.
    RawArchive(archive()).row("'objects'", "'{}'", "NULL");
    EXPECT_EQ(call(bridge::op_loadProject, archive())["status"], "ok");
    EXPECT_FALSE(fs::exists(fs::path(roots_.instance) / ".project-load-abcdefgh"));
}

// An archive in WAL mode is read without leaving -wal and -shm files beside it.
TEST_F(ArchiveLoad, WalArchiveLeavesNoFilesBeside) {
    // WAL mode is recorded in the database file, so a later ordinary reader would create the side
    // files again. Closing the only connection removes the -wal file, and the assertion below
    // confirms this before the reads start.
    RawArchive(archive()).exec("PRAGMA journal_mode=WAL").row("'objects'", "'{\"w\":1}'", "NULL");
    ASSERT_FALSE(fs::exists(archive() + "-wal"));
    EXPECT_EQ(call(bridge::op_loadProject, archive())["project"], "{\"w\":1}");
    EXPECT_EQ(call(bridge::op_loadProjectConfig, archive())["project"], "{\"w\":1}");
    EXPECT_FALSE(fs::exists(archive() + "-wal"));
    EXPECT_FALSE(fs::exists(archive() + "-shm"));
}

TEST_F(ArchiveLoad, SeveralObjectsRowsTheLastWins) {
    // Neither text is JSON, so this also shows that the project text is passed on without being
    // parsed.
    RawArchive(archive()).row("'objects'", "'first'", "NULL").row("'objects'", "'second'", "NULL");
    EXPECT_EQ(call(bridge::op_loadProject, archive())["project"], "second");
    EXPECT_EQ(slurp(project() / "project.data"), "second");
    EXPECT_EQ(call(bridge::op_loadProjectConfig, archive())["project"], "second");
}

TEST_F(ArchiveLoad, OtherInstanceReadsRedirectedAndAnswersTheGivenPath) {
    // SetUp has already made the folders of slot 0. This second call keeps the same temp folder
    // and moves the instance to data/instances/3.
    make_roots(3);
    std::string given = roots_.data + "/project/a.vyr";
    // The archive exists only in the folder of instance 3, while the call is given the path under
    // the main data root. The answer must repeat the given path, and the image must land in the
    // assets of instance 3.
    RawArchive(roots_.instance + "/project/a.vyr").row("'objects'", "'{}'", "NULL").row("'image'", "'/project/assets/i'", "x'49'");
    auto reply = call(bridge::op_loadProject, given);
    EXPECT_EQ(reply["path"], given);
    EXPECT_EQ(slurp(assets() / "i"), "I");
}

// A closing slash or "/." is ignored. Where no name is left, as with "/", "." or "a/..", the whole
// text comes back.
TEST(FileNameOf, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.vyr", "b.vyr"}, {"/a/b/", "b"}, {"a/b/.", "b"}, {"/", "/"}, {"a/..", "a/.."}, {".", "."}, {"", ""}, {"x", "x"}};
    for (auto [in, out] : cases) EXPECT_EQ(bridge::file_name_of(in), out) << in;
}

// Repeated and closing slashes do not count, and ".." is treated as an ordinary last name, so
// "a/.." gives "a". A lone name and the root itself have no parent and give an empty text.
TEST(ParentFolder, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.vyr", "/a"}, {"a/b/", "a"}, {"a/b/.", "a"}, {"a//b", "a"}, {"/x", "/"}, {"/x/", "/"},
        {"x", ""}, {"x/", ""}, {"/", ""}, {"", ""}, {"a/..", "a"}};
    for (auto [in, out] : cases) EXPECT_EQ(common::parent_folder(in), out) << in;
}

// The key is resolved as text before it is joined: in "/a/./b/../c" the dot goes, ".." removes b,
// and "/r/a/c" remains. Climbing above the root gives no path, and neither does a key with no name
// left, which would mean the root itself.
TEST(SafeJoin, Table) {
    EXPECT_EQ(bridge::safe_join("/r", "/a/./b/../c"), "/r/a/c");
    EXPECT_EQ(bridge::safe_join("/r", "a"), "/r/a");
    EXPECT_EQ(bridge::safe_join("/r", "/../x"), std::nullopt);
    EXPECT_EQ(bridge::safe_join("/r", "//"), std::nullopt);
    EXPECT_EQ(bridge::safe_join("/r", ""), std::nullopt);
}

}  // namespace
}  // namespace bridge_test
