/*
 * Checks the preparation done at each start: it picks the source of the UI files, reads the skin
 * and its title, creates working folders, seeds the project assets and storage, and reads the
 * title bar setting. Each test lays out a temporary folder, builds Roots for it, runs
 * prepare_setup_files with a table of app files, then looks at the returned values, the disk and
 * the log. Failures are meant to be logged without stopping the rest, so several tests block one
 * path with a file and check that later steps still happened. The skin rules and the settings
 * reader are also tested directly.
 */
#include <gtest/gtest.h>

#include "shell/setup_files.hpp"
#include "roots/skin.hpp"
#include "test_table.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using testutil::TempDir;

namespace {

// Whether html is on disk is decided at the moment of this call, so a test that wants the disk
// version must write index.html before calling it.
roots::Roots roots_in(const TempDir& t, uint32_t slot) {
    roots::Roots r;
    r.data = t / "d";
    r.app = t.path.string();
    r.html = r.data + "/html";
    r.storage = t / "storage";
    r.instance = slot == 0 ? r.data : r.data + "/instances/" + std::to_string(slot);
    r.instance_index = slot;
    r.html_on_disk = fs::exists(r.html + "/index.html");
    return r;
}

// The .env names the skin "abc", which leads to Skin_abc.json; the spaces around its title are
// there to show that they are trimmed.
const std::map<std::string, std::string> kApp = {
    {"/index.html", "<html>"},
    {"/.env", "# settings\nskin = \"abc\"\n"},
    {"/skins/Skin_abc.json", R"({"skinInfo":{"appTitle":"  Abc Manager  "}})"},
};

}  // namespace

TEST(SkinSettings, NameAndTitleRules) {
    // The first line that sets skin decides, even when its value is blank: "skin=" followed by
    // "skin=b" gives the default "quorvel", not "b". A quoted empty value is kept as an empty
    // name. The value starts after the first equals sign and loses a trailing quote even without
    // an opening one, so skin==x" gives "=x".
    struct Case {
        const char* env;
        const char* want;
    } names[] = {
        {"skin = \"abc\"", "abc"}, {"skin=\"\"", ""}, {"skin=   ", "quorvel"}, {"#skin=abc", "quorvel"},
        {"skin=a\nskin=b", "a"},   {"skin=\nskin=b", "quorvel"}, {"x=1\r\nskin=c\r\n", "c"}, {"", "quorvel"},
        {"skin", "quorvel"},       {"skin==x\"", "=x"},
    };
    for (const auto& c : names) EXPECT_EQ(roots::parse_skin_name(c.env), c.want) << c.env;

    EXPECT_EQ(roots::parse_skin_app_title(R"({"skinInfo":{"appTitle":"  Title  "}})"), "Title");
    // A blank title, a title that is not a string, one outside skinInfo and text that does not
    // parse all count as no title, so the caller can fall back.
    for (const char* bad : {R"({"skinInfo":{"appTitle":"   "}})", R"({"skinInfo":{"appTitle":3}})", R"({"skinInfo":[]})",
                            "[1]", "not json", R"({"appTitle":"x"})"})
        EXPECT_EQ(roots::parse_skin_app_title(bad), std::nullopt) << bad;
}

TEST(SetupFiles, FirstStartSecondStartAndSecondSlot) {
    TempDir t;
    TestTable app(kApp);
    auto table = app.table();
    host::UiDirOverride ui_dir;
    testutil::LogCapture log;

    auto r0 = roots_in(t, 0);
    auto out = shell::prepare_setup_files(r0, table, ui_dir);
    EXPECT_EQ(out.skin, "abc");
    EXPECT_EQ(out.app_title, "Abc Manager");
    EXPECT_FALSE(out.integrated_title_bar);
    // The skin and title are returned and also kept for the whole process, where other code reads
    // them through these functions.
    EXPECT_EQ(roots::active_skin(), "abc");
    EXPECT_EQ(roots::skin_app_title(), "Abc Manager");
    // There is no html/index.html on disk here, so no UI folder is set and the app table remains
    // the source.
    EXPECT_EQ(ui_dir.get(), nullptr);

    const std::string d = r0.data;
    for (const char* dir : {"plugins/downloads", "temp", "project/assets/img/templates", "project/assets/img/backgrounds"})
        EXPECT_TRUE(fs::is_directory(d + "/" + dir)) << dir;
    // 9 icons and 30 files in fenk-icons make 39 seeded files, the number the failed seeding test
    // expects in its warning. Adding or removing a scaffold file changes both tests.
    size_t icons = 0, svgs = 0;
    for (auto& e : fs::directory_iterator(d + "/project/assets/icons/abc")) icons += e.is_regular_file();
    for (auto& e : fs::directory_iterator(d + "/project/assets/fenk-icons")) svgs += e.is_regular_file();
    EXPECT_EQ(icons, 9u);
    EXPECT_EQ(svgs, 30u);
    host::EmbeddedTable scaffold(host::embedded::project_scaffold());
    EXPECT_EQ(testutil::read_file(d + "/project/assets/icons/abc/audio.png"), scaffold.get("/icons/audio.png"));
    const std::string pan = r0.storage + "/VYRManager/assets/icons/custom/iconsPan.json";
    EXPECT_EQ(testutil::read_file(pan), "[]");
    EXPECT_NE(log.all().find("INFO  quorvel_manager_lib] roots: app=" + r0.app + " data=" + d + " html=" + d +
                            "/html instance=0 project=" + d + "/project"),
              std::string::npos);
    EXPECT_NE(log.all().find("seeded project assets at " + d + "/project/assets (icons under abc/)"), std::string::npos);

    // Second start: nothing in the assets is touched, an edited iconsPan.json stays.
    fs::remove(d + "/project/assets/icons/abc/audio.png");
    testutil::write_file(pan, "[1]");
    // The settings file did not exist at the first start, which gave false; the second start has
    // to read it afresh and return true.
    testutil::write_file(r0.storage + "/VYRManager/config.json", R"({"integratedTitleBar": true})");
    // Without clearing the log, the "seeded" line of the first start would still be found by the
    // check below.
    log.clear();
    out = shell::prepare_setup_files(r0, table, ui_dir);
    EXPECT_TRUE(out.integrated_title_bar);
    // Once the assets are there, seeding is skipped as a whole and does not restore single files
    // that were removed.
    EXPECT_FALSE(fs::exists(d + "/project/assets/icons/abc/audio.png"));
    EXPECT_EQ(testutil::read_file(pan), "[1]");
    EXPECT_EQ(log.all().find("seeded"), std::string::npos);

    // Slot 1 seeds its own project folder.
    shell::prepare_setup_files(roots_in(t, 1), table, ui_dir);
    EXPECT_TRUE(fs::exists(d + "/instances/1/project/assets/fenk-icons/hvac-01"));
}

TEST(SetupFiles, HtmlFolderOnDiskIsUsedForTheSkin) {
    TempDir t;
    testutil::write_file(t / "d/html/index.html", "<html>disk</html>");
    testutil::write_file(t / "d/html/.env", "skin=disk\n");
    TestTable app(kApp);
    // The asset source and prepare_setup_files share this cell. Preparation puts the html folder
    // into it, and the source then serves files from that folder. The skin "disk" proves the
    // order: had .env been read before the cell was set, the table would have given "abc".
    auto cell = std::make_shared<host::UiDirOverride>();
    host::DiskOrEmbeddedAssets source(std::make_unique<host::EmbeddedTable>(app.data), cell);
    testutil::LogCapture log;
    auto r = roots_in(t, 0);
    ASSERT_TRUE(r.html_on_disk);
    auto out = shell::prepare_setup_files(r, source, *cell);
    ASSERT_NE(cell->get(), nullptr);
    EXPECT_EQ(*cell->get(), r.html);
    EXPECT_EQ(out.skin, "disk");
    EXPECT_EQ(out.app_title, std::nullopt);  // no skins/Skin_disk.json: the start page is not a skin
    EXPECT_TRUE(fs::exists(r.data + "/project/assets/icons/disk/VYRIcons2.png"));
    EXPECT_NE(log.all().find("UI served from disk: " + r.html), std::string::npos);
}

TEST(SetupFiles, FailuresAreLoggedAndStartUpGoesOn) {
    TempDir t;
    // Each of these two files stands where a folder is needed, one in the data root and one in
    // storage, so both kinds of folder creation fail with "Not a directory" in the same run.
    testutil::write_file(t / "d/temp", "a file where a folder belongs");
    testutil::write_file(t / "storage/VYRManager", "a file too");
    TestTable app(std::map<std::string, std::string>{{"/index.html", "<html>"}});
    host::UiDirOverride ui_dir;
    testutil::LogCapture log;
    auto out = shell::prepare_setup_files(roots_in(t, 0), app.table(), ui_dir);
    // The app table has no .env this time, so the default skin is used, and it also names the
    // icons folder checked below.
    EXPECT_EQ(out.skin, "quorvel");
    EXPECT_NE(log.all().find("WARN  quorvel_manager_lib] could not create " + t / "d/temp: Not a directory"), std::string::npos)
        << log.all();
    EXPECT_NE(log.all().find("could not create storage scaffold " + t / "storage/VYRManager/assets/icons/custom: Not a directory"),
              std::string::npos) << log.all();
    EXPECT_TRUE(fs::exists(t / "d/project/assets/icons/quorvel/nyan-cat-rainbow.gif"));
}

// A data root that cannot be used (the caller has said why, once): nothing is tried under it, one line says
// so, and no line claims the project assets were seeded.
TEST(SetupFiles, UnusableDataRootIsLeftAloneWithOneLine) {
    TempDir t;
    TestTable app(kApp);
    host::UiDirOverride ui_dir;
    auto r = roots_in(t, 0);
    // The second round puts the storage folder inside the unusable data root, where it must be
    // left alone too. The log is created inside the loop, so each round is judged by its own
    // lines.
    for (bool storage_inside : {false, true}) {
        if (storage_inside) r.storage = r.data + "/config";
        testutil::LogCapture log;
        // The last argument says that the data root cannot be used. Reading the skin does not need
        // that root, so its name is still returned.
        auto out = shell::prepare_setup_files(r, app.table(), ui_dir, false);
        EXPECT_EQ(out.skin, "abc");
        EXPECT_FALSE(fs::exists(r.data)) << "something was created under the data root";
        const std::string all = log.all();
        EXPECT_EQ(all.find("WARN"), std::string::npos) << all;
        EXPECT_EQ(all.find("seeded"), std::string::npos) << all;
        EXPECT_NE(all.find("INFO  quorvel_manager_lib] no working folders and no project assets under " + r.data +
                           ": the data root cannot be used"),
                  std::string::npos)
            << all;
    }
    // A storage folder of its own is still prepared.
    EXPECT_TRUE(fs::exists(t / "storage/VYRManager/assets/icons/custom/iconsPan.json"));
}

// Seeding that fails names each file and never ends in a line that says it was done.
TEST(SetupFiles, FailedSeedingIsNotReportedAsDone) {
    TempDir t;
    // With a file at d/project no folder below it can be made, so all 39 asset files fail, each
    // with a line of its own, and the closing line is a warning with the count.
    testutil::write_file(t / "d/project", "a file where the project folder belongs");
    TestTable app(kApp);
    host::UiDirOverride ui_dir;
    testutil::LogCapture log;
    shell::prepare_setup_files(roots_in(t, 0), app.table(), ui_dir);
    const std::string all = log.all();
    EXPECT_NE(all.find("seeding " + t / "d/project/assets/fenk-icons/hvac-01 failed: Not a directory"), std::string::npos);
    EXPECT_EQ(all.find("seeded project assets"), std::string::npos) << all;
    EXPECT_NE(all.find("WARN  quorvel_manager_lib] project assets at " + t / "d/project/assets" +
                       " are incomplete: 39 files could not be written"),
              std::string::npos)
        << all;
}

TEST(SetupFiles, TitleBarSetting) {
    TempDir t;
    // Just the JSON value true turns the setting on; the string "true" does not. The last case
    // would be true but for one byte that is not UTF-8, so the whole text is rejected rather than
    // repaired.
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {R"({"integratedTitleBar":true})", true}, {R"({"integratedTitleBar":false})", false},
        {R"({"integratedTitleBar":"true"})", false}, {R"({})", false}, {"[true]", false}, {"{bad", false},
        {"{\"integratedTitleBar\":true,\"x\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        testutil::write_file(t / "VYRManager/config.json", c.text);
        EXPECT_EQ(shell::read_integrated_title_bar(t.path.string()), c.want) << c.text;
    }
    // A missing file means false, the same as a file that cannot be used.
    fs::remove(t / "VYRManager/config.json");
    EXPECT_FALSE(shell::read_integrated_title_bar(t.path.string()));
}

// A settings file that cannot be read is ignored with one warning naming it; a missing one says nothing.
TEST(SetupFiles, UnreadableSettingsFileIsNamed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> make;
        const char* want;  // "" for no warning
    };
    // The random bytes are given with a length of 4, because the zero byte among them would
    // otherwise end the string after the first byte.
    const Case cases[] = {
        {"random bytes", [](const std::string& f) { testutil::write_file(f, std::string("\x8f\x00\xfe\x11", 4)); },
         "it is not UTF-8 text"},
        {"cut-off JSON", [](const std::string& f) { testutil::write_file(f, "{\"integratedTitleBar\": tr"); },
         "it is not valid JSON"},
        {"a folder", [](const std::string& f) { fs::create_directories(f); }, "Is a directory"},
        {"an array", [](const std::string& f) { testutil::write_file(f, "[true]"); }, "it is not a JSON object"},
        {"missing", [](const std::string&) {}, ""},
        {"good", [](const std::string& f) { testutil::write_file(f, R"({"integratedTitleBar":true})"); }, ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string file = t / "storage/VYRManager/config.json";
        // The parent folder is made here because the "missing" case creates nothing: what is
        // absent there is the file alone, not its folder.
        fs::create_directories(t / "storage/VYRManager");
        c.make(file);
        TestTable app(std::map<std::string, std::string>{{"/index.html", "<html>"}});
        host::UiDirOverride ui_dir;
        testutil::LogCapture log;
        shell::prepare_setup_files(roots_in(t, 0), app.table(), ui_dir);
        std::string all = log.all();
        // Counts each mention of the settings file in the log, so a second warning for the same
        // file fails the test as surely as none. The cases without a warning expect zero.
        size_t n = 0;
        for (size_t at = all.find("settings file"); at != std::string::npos; at = all.find("settings file", at + 1)) ++n;
        if (*c.want) {
            EXPECT_EQ(n, 1u) << c.name << ": " << all;
            EXPECT_NE(all.find("WARN  quorvel_manager_lib] ignoring the settings file " + file + ": " + c.want),
                      std::string::npos) << c.name << ": " << all;
        } else {
            EXPECT_EQ(n, 0u) << c.name << ": " << all;
        }
    }
}
