/*
 * Exercises saving a project into a SQLite archive, then checks the result from outside. The tests
 * fill a scratch assets folder, run the save through a small fixture wrapper, and compare the JSON
 * reply, the rows in the finished file and what is left on disk. Two free functions read the
 * archive with plain SQLite calls, so what they report does not depend on the project's own
 * loader. The last test forks processes to get a save that dies by SIGKILL and a temporary file
 * locked by someone else.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "archive_fixture.hpp"
#include "bridge/project/archive_load.hpp"
#include "bridge/project/archive_save.hpp"
#include "bridge/calls/project_ops.hpp"

namespace bridge_test {
namespace {

struct Row {
    // Both columns are held as plain text; the objects row carries the project JSON in info, an
    // image row its path.
    std::string type, info;
    // Stays nullopt for SQL NULL, so the objects row can be told from an empty file, whose blob
    // has zero length.
    std::optional<std::string> data;
};

std::vector<Row> rows_of(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::vector<Row> out;
    // Rowid order puts the row inserted first at index 0, which the tests rely on to find the
    // objects row. If the table cannot be queried the result is simply empty, and the callers'
    // size checks fail.
    if (sqlite3_prepare_v2(db, "SELECT type, info, data FROM vyr_project ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row r{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), std::nullopt};
            // The length comes from SQLite, not from a terminator, so zero bytes inside a blob
            // survive. Content stored as text or a number turns into a marker that matches no
            // expected file content.
            if (sqlite3_column_type(st, 2) == SQLITE_BLOB)
                r.data = std::string(static_cast<const char*>(sqlite3_column_blob(st, 2)), sqlite3_column_bytes(st, 2));
            else if (sqlite3_column_type(st, 2) != SQLITE_NULL)
                r.data = "<not a blob>";
            out.push_back(r);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::string table_sql(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string sql;
    // Joins every schema entry with ';', so an extra table or index would change the text and fail
    // the comparison.
    sqlite3_prepare_v2(db, "SELECT group_concat(sql, ';') FROM sqlite_master", -1, &st, nullptr);
    // The aggregate yields one row even for an empty schema, but its value is then NULL; the
    // second test keeps the result an empty string in that case.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return sql;
}

class ArchiveSave : public ArchiveTest {
protected:
    // The default skin matches the icons/quorvel folder the first test creates; pass another value
    // to change which icons are left out.
    std::string save(const std::string& json, const std::string& path, std::string_view skin = "quorvel") {
        return bridge::save_project_archive(roots_, skin, json, path);
    }
};

TEST_F(ArchiveSave, WritesTheTableRowsAndStatus) {
    LogCapture log;
    put(assets() / "img/a.png", "PNG");
    put(assets() / "empty", "");
    // Only this file is left out of the archive. The neighbour quorvel2 would vanish as well if
    // the skin were compared as a bare prefix without its trailing slash.
    put(assets() / "icons/quorvel/tpl.png", "skin");
    put(assets() / "icons/quorvel2/own.png", "other skin");
    put(assets() / "icons/other/x.png", "x");
    put(assets() / "fenk-icons/hvac-01", "<svg/>");
    // The backslash is an ordinary character in this file name, yet the row's path is expected to
    // hold a forward slash in its place.
    put(assets() / "odd\\name.txt", "bs");
    std::string target = (base() / "out/p.vyr").string();

    EXPECT_EQ(save("{\"a\":\"\xC3\xA9\"}", target),
              "{\"status\":\"ok\",\"path\":\"" + target + "\",\"name\":\"p.vyr\"}");
    EXPECT_EQ(table_sql(target), "CREATE TABLE 'vyr_project' ('type' text,'info'  TEXT,'data'  blob )");
    auto rows = rows_of(target);
    // Seven files were put in and one is a skin icon, which leaves six image rows plus the objects
    // row.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].type, "objects");
    EXPECT_EQ(rows[0].info, "{\"a\":\"\xC3\xA9\"}");
    EXPECT_FALSE(rows[0].data);
    // A map makes the comparison independent of the order in which the folder is walked. Two rows
    // with the same path would collapse here, but then fewer than the six expected keys would
    // remain.
    std::map<std::string, std::string> images;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].type, "image");
        ASSERT_TRUE(rows[i].data) << rows[i].info;
        images[rows[i].info] = *rows[i].data;
    }
    EXPECT_EQ(images, (std::map<std::string, std::string>{{"/project/assets/img/a.png", "PNG"},
                                                          {"/project/assets/empty", ""},
                                                          {"/project/assets/icons/quorvel2/own.png", "other skin"},
                                                          {"/project/assets/icons/other/x.png", "x"},
                                                          {"/project/assets/fenk-icons/hvac-01", "<svg/>"},
                                                          {"/project/assets/odd/name.txt", "bs"}}));
    EXPECT_EQ(log.count("saveProject: wrote " + target + " with 6 image(s)          (1 skin icon(s) skipped"), 1u);
    EXPECT_EQ(log.count("saveProject: project JSON md5 "), 1u);
    // Nothing of the temporary build is left beside the archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(base() / "out"), fs::directory_iterator{}), 1);
}

TEST_F(ArchiveSave, ReplacesAnOldArchiveAndKeepsTextAsGiven) {
    std::string target = (base() / "p.vyr").string();
    put(assets() / "a", "1");
    save("old", target);
    // Without assets the second save has only its JSON to write, so a leftover row of the first
    // archive would show up in the count below.
    fs::remove_all(assets());
    EXPECT_EQ(save("", target), "{\"status\":\"ok\",\"path\":\"" + target + "\",\"name\":\"p.vyr\"}");
    auto rows = rows_of(target);
    ASSERT_EQ(rows.size(), 1u);  // no assets folder: the objects row alone
    EXPECT_EQ(rows[0].info, "");
}

TEST_F(ArchiveSave, EmptySkinSkipsTheWholeIconsFolder) {
    put(assets() / "icons/a/b.png", "1");
    // Its name merely begins with "icons", so it has to stay when the empty skin drops everything
    // under icons/. That gives two rows: objects and this one.
    put(assets() / "iconsx/c.png", "2");
    std::string target = (base() / "p.vyr").string();
    save("{}", target, "");
    auto rows = rows_of(target);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].info, "/project/assets/iconsx/c.png");
}

TEST_F(ArchiveSave, Failures) {
    // A regular file where a parent folder is needed makes the mkdir step fail, while the existing
    // folder dir.vyr blocks creating the archive itself.
    put(base() / "file", "x");
    fs::create_directories(base() / "dir.vyr");
    struct Case {
        // Only the start of the message is compared, because the system's error text follows it.
        // For the path with a NUL byte the prefix stops before the path.
        std::string path, message_prefix;
    } cases[] = {
        {"", "saveProject: empty project path"},
        {(base() / "file/p.vyr").string(), "saveProject mkdir: "},
        {(base() / "dir.vyr").string(), "saveProject: cannot create " + (base() / "dir.vyr").string() + ": "},
        {(base() / "nul").string() + std::string(1, '\0') + "x", "saveProject: cannot create "},
        {(base() / "sub/new.vyr/").string(), "saveProject: cannot create " + (base() / "sub/new.vyr/").string()},
    };
    for (const auto& c : cases) {
        auto reply = nlohmann::json::parse(save("{}", c.path));
        EXPECT_EQ(reply["status"], "error") << c.path;
        // An error reply holds status and message and nothing else.
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message_prefix)) << reply.dump();
    }
    // The folder of "sub/new.vyr/" is "sub": no folder takes the archive's name.
    EXPECT_TRUE(fs::is_directory(base() / "sub"));
    EXPECT_FALSE(fs::exists(base() / "sub/new.vyr"));
}

TEST_F(ArchiveSave, PathsAreNeverUris) {
    auto old = fs::current_path();
    // The name must start with "file:" to look like a URI, which an absolute path cannot, so the
    // test works from inside the base folder.
    fs::current_path(base());
    // Read as a URI this would open an in-memory database and leave no file; the regular file
    // checked below shows the name was taken literally.
    std::string reply = save("{}", "file:x.vyr?mode=memory");
    // Restored before the checks, since the working directory belongs to the whole process and
    // later tests share it.
    fs::current_path(old);
    EXPECT_NE(reply.find("\"status\":\"ok\""), std::string::npos) << reply;
    EXPECT_TRUE(fs::is_regular_file(base() / "file:x.vyr?mode=memory"));
}

TEST_F(ArchiveSave, ALinkAtTheTargetIsReplacedNotFollowed) {
    fs::create_directories(base() / "elsewhere");
    fs::create_directory_symlink(base() / "elsewhere", base() / "link.vyr");
    std::string target = (base() / "link.vyr").string();
    EXPECT_NE(save("{}", target).find("\"status\":\"ok\""), std::string::npos);
    // symlink_status looks at the entry itself; a check that follows links could not tell a
    // replaced link from one that is still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_empty(base() / "elsewhere"));
}

TEST_F(ArchiveSave, LinkLoopsDoNotHang) {
    put(assets() / "d/a", "1");
    // Relative to d, ".." is the assets folder, so following the link would lead back into d
    // without end. The two rows expected are objects and d/a.
    fs::create_directory_symlink("..", assets() / "d/up");
    std::string target = (base() / "p.vyr").string();
    save("{}", target);
    EXPECT_EQ(rows_of(target).size(), 2u);
}

TEST_F(ArchiveSave, OtherInstanceWritesBelowItsFolderAndAnswersTheGivenPath) {
    make_roots(2);
    put(assets() / "a", "1");
    // The path is given below the data root, but the file is expected below the instance folder;
    // the reply still echoes the path as given, and the row's path carries no instance part.
    std::string given = roots_.data + "/project/x.vyr";
    EXPECT_EQ(save("{}", given), "{\"status\":\"ok\",\"path\":\"" + given + "\",\"name\":\"x.vyr\"}");
    EXPECT_TRUE(fs::is_regular_file(roots_.instance + "/project/x.vyr"));
    EXPECT_EQ(rows_of(roots_.instance + "/project/x.vyr")[1].info, "/project/assets/a");
}

TEST_F(ArchiveSave, SaveOpTakesItsArgumentsAndAnswersAString) {
    auto r = bridge::op_saveProject(ctx_, nlohmann::json::array({"{}"}));
    ASSERT_FALSE(r);
    // Arguments are counted from zero, so #1 is the second one, the archive path.
    EXPECT_EQ(r.error(), "saveProject: missing string arg #1");
    std::string target = (base() / "q.vyr").string();
    r = bridge::op_saveProject(ctx_, nlohmann::json::array({"{}", target}));
    ASSERT_TRUE(r);
    // The result is a JSON string that contains the status text, not a nested object.
    EXPECT_EQ(*r, nlohmann::json("{\"status\":\"ok\",\"path\":\"" + target + "\",\"name\":\"q.vyr\"}"));
}

// A save killed midway leaves the previous archive whole and loadable.
TEST_F(ArchiveSave, KilledSaveLeavesTheOldArchive) {
    std::string target = (base() / "p.vyr").string();
    put(assets() / "keep.txt", "old");
    save("{\"v\":1}", target);
    std::string big(16 * 1024, 'x');
    // 2000 files of 16 KiB come to about 31 MiB, which keeps the child writing long enough to be
    // caught in the act.
    for (int i = 0; i < 2000; ++i) put(assets() / ("many/" + std::to_string(i)), big);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child ends with _exit so that the test runner's exit handlers and buffered output,
        // copied by the fork, do not run a second time.
        bridge::save_project_archive(roots_, "quorvel", "{\"v\":2}", target);
        ::_exit(0);
    }
    // Kill it once the new archive is being built beside the old one.
    bool building = false;
    // Polls up to 20000 times with 200 microseconds between, about four seconds of sleep, and
    // stops once a temporary file exceeds 1 MiB.
    for (int i = 0; i < 20000 && !building; ++i) {
        for (const auto& e : fs::directory_iterator(base()))
            if (e.path().filename().string().starts_with(".p.vyr.tmp-") && fs::file_size(e.path()) > 1024 * 1024)
                building = true;
        if (!building) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(building);
    // A child that had already finished would exit normally, and the checks that follow would
    // prove nothing about an interrupted save.
    EXPECT_TRUE(WIFSIGNALED(status));

    auto json = bridge::read_project_json(target);
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, "{\"v\":1}");
    // The objects row and keep.txt; none of the 2000 files added for the second save may appear.
    EXPECT_EQ(rows_of(target).size(), 2u);

    // The next save removes what the killed one left, but not the file of a save still running elsewhere
    // (it holds the lock), nor files that only look alike.
    auto temps = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(base()))
            if (e.path().filename().string().starts_with(".p.vyr.tmp")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(temps().size(), 1u);
    // Twelve digits after the dash, unlike the two short names below, so only the lock protects
    // this file from being removed.
    const std::string running = (base() / ".p.vyr.tmp-00000000002a").string();
    put(base() / ".p.vyr.tmp-x", "not ours");
    put(base() / ".p.vyr.tmp-42", "not ours");
    // The holder sends one byte after taking the lock, and the read below blocks until then;
    // otherwise the save could run before the file is locked.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = ::open(running.c_str(), O_RDWR | O_CREAT, 0644);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    save("{\"v\":3}", target);
    EXPECT_EQ(temps(), (std::vector<std::string>{".p.vyr.tmp-00000000002a", ".p.vyr.tmp-42", ".p.vyr.tmp-x"}));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    // The holder has been reaped by now, so its lock is gone and its file counts as a leftover.
    // The two lookalikes still have to stay.
    save("{\"v\":4}", target);
    EXPECT_EQ(temps(), (std::vector<std::string>{".p.vyr.tmp-42", ".p.vyr.tmp-x"}));
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace bridge_test
