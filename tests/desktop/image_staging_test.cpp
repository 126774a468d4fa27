/*
 * Checks the copying of a chosen image into a project's backgrounds folder, and the chooser
 * request that offers the images. Staging returns one comma-separated text: the relative path of
 * the copy, then width and height read from the file's head. The tests use real files, links and
 * fifos in a scratch folder, because much of what matters is what happens to a file already under
 * the staged name. Failures come back as error texts.
 */
#include "desktop/image_staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test_support::put;
using test_support::slurp;

// The PNG signature and an IHDR chunk head: enough for the size probe.
std::string png_head(uint32_t w, uint32_t h) {
    // The length is explicit because the text holds NUL bytes: 8 of signature, 4 of chunk length
    // and 4 of chunk type make 16.
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores sizes with the highest byte first: 800 is written as 00 00 03 20.
    for (uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
    // Five more bytes fill the chunk data to the 13 its length field announces: 4 + 4 + 5.
    return s + std::string(5, '\0');
}

class ImageStaging : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qm-stage-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        // Only the pick folder is made here; the project folder does not exist yet, so staging has
        // to create the path itself.
        fs::create_directories(dir / "pick");
        project = (dir / "project").string();
        backgrounds = dir / "project/assets/img/backgrounds";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, backgrounds;
    std::string project;
};

TEST_F(ImageStaging, CopiesUnderTheStagedNameWithSize) {
    auto src = dir / "pick" / "Plan, floor 1.png";
    put(src, png_head(800, 600));
    ::chmod(src.c_str(), 0640);
    auto r = stage_background_image(src.string(), project);
    ASSERT_TRUE(r) << r.error();
    // The comma in the name becomes "_", since it would otherwise read as a field separator in the
    // result.
    EXPECT_EQ(*r, "../project/assets/img/backgrounds/Plan_ floor 1.png,800,600");
    EXPECT_EQ(slurp(backgrounds / "Plan_ floor 1.png"), png_head(800, 600));
    // The copy carries the source's mode 0640.
    EXPECT_EQ(fs::status(backgrounds / "Plan_ floor 1.png").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Unknown formats stage with no size; a later copy of the same name replaces the earlier.
    put(dir / "pick" / "scan.Tiff", "old");
    ASSERT_EQ(stage_background_image((dir / "pick" / "scan.Tiff").string(), project),
              "../project/assets/img/backgrounds/scan.Tiff,0,0");
    put(dir / "pick" / "scan.Tiff", "new");
    ASSERT_TRUE(stage_background_image((dir / "pick" / "scan.Tiff").string(), project));
    EXPECT_EQ(slurp(backgrounds / "scan.Tiff"), "new");
}

// Source and target are the same file here, once directly and once through a link. Emptying the
// target before reading the source would destroy the image.
TEST_F(ImageStaging, TheStagedFileChosenAgainStaysIntact) {
    put(backgrounds / "bg.png", png_head(3, 4));
    fs::create_symlink(backgrounds / "bg.png", dir / "pick" / "bg.png");
    for (auto chosen : {backgrounds / "bg.png", dir / "pick" / "bg.png"}) {
        EXPECT_EQ(stage_background_image(chosen.string(), project), "../project/assets/img/backgrounds/bg.png,3,4");
        EXPECT_EQ(slurp(backgrounds / "bg.png"), png_head(3, 4));
    }
}

TEST_F(ImageStaging, WhatTheStagedNameHeldIsReplacedNotWrittenThrough) {
    fs::create_directories(backgrounds);
    // A link of the staged name to a file elsewhere: the project gets its own copy, the other file stays.
    put(dir / "elsewhere.png", "earlier image");
    fs::create_symlink(dir / "elsewhere.png", backgrounds / "x.png");
    // A fifo of the staged name would block a write through it for good.
    ASSERT_EQ(::mkfifo((backgrounds / "p.png").c_str(), 0600), 0);
    for (auto name : {"x.png", "p.png"}) {
        put(dir / "pick" / name, png_head(5, 6));
        EXPECT_EQ(stage_background_image((dir / "pick" / name).string(), project),
                  std::string("../project/assets/img/backgrounds/") + name + ",5,6");
        // Looks at the entry itself without following links, so a link left in place would fail
        // here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backgrounds / name))) << name;
        EXPECT_EQ(slurp(backgrounds / name), png_head(5, 6)) << name;
    }
    EXPECT_EQ(slurp(dir / "elsewhere.png"), "earlier image");
}

// 251 + 4 is exactly 255 bytes, so a temporary name made by lengthening the staged one would be
// refused by the file system. The multi-byte name has 83 * 3 + 4 = 253 bytes.
TEST_F(ImageStaging, LongestNamesStage) {
    // A name of the longest length a folder takes (255 bytes), also in multi-byte characters.
    for (auto name : {std::string(251, 'n') + ".png", std::string(251, 'n') + ".png",  // new, then replaced
                      [] { std::string s; for (int i = 0; i < 83; ++i) s += "\xe5\x9b\xbe"; return s + ".png"; }()}) {
        put(dir / "pick" / name, png_head(1, 2));
        EXPECT_EQ(stage_background_image((dir / "pick" / name).string(), project),
                  "../project/assets/img/backgrounds/" + name + ",1,2");
        EXPECT_EQ(slurp(backgrounds / name), png_head(1, 2));
    }
}

TEST_F(ImageStaging, NonUtf8NameStagesAsLossyText) {
    auto src = dir / "pick" / "b\xe9.gif";
    // GIF stores sizes with the low byte first: 10 00 is 16 and 20 00 is 32.
    put(src, std::string("GIF89a\x10\x00\x20\x00", 10));
    auto r = stage_background_image(src.string(), project);
    ASSERT_TRUE(r) << r.error();
    // The source is opened by its raw name, while the copy is named with U+FFFD in place of the
    // byte E9, so the returned path is valid UTF-8 and matches the file on disk.
    EXPECT_EQ(*r, "../project/assets/img/backgrounds/b\xef\xbf\xbd.gif,16,32");
    EXPECT_TRUE(fs::exists(backgrounds / "b\xef\xbf\xbd.gif"));
}

TEST_F(ImageStaging, Failures) {
    put(backgrounds / "gone.png", "earlier image");
    auto missing = (dir / "pick" / "gone.png").string();
    EXPECT_EQ(stage_background_image(missing, project),
              std::unexpected("selectImage: staging " + missing + " -> " + (backgrounds / "gone.png").string() +
                              ": No such file or directory"));
    EXPECT_EQ(slurp(backgrounds / "gone.png"), "earlier image");  // a failed copy keeps the earlier one

    // Opening a fifo for reading normally waits for a writer, so staging must refuse it without
    // blocking, and must leave nothing under the staged name.
    auto fifo = dir / "pick" / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = stage_background_image(fifo.string(), project);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("selectImage: staging " + fifo.string())) << r.error();
    EXPECT_FALSE(fs::exists(backgrounds / "pipe.png"));

    // A path ending in ".." has no file name to stage under; the message quotes the path and
    // escapes the quotes inside it.
    EXPECT_EQ(stage_background_image("/a/\"q\"/..", project),
              std::unexpected(std::string(R"(selectImage: no file name in "/a/\"q\"/..")")));
    EXPECT_EQ(stage_background_image("/", project), std::unexpected(std::string(R"(selectImage: no file name in "/")")));

    // A regular file stands where the project folder should be, so creating folders below it
    // fails.
    put(dir / "blocker", "file in the way");
    put(dir / "pick" / "a.png", "x");
    auto blocked = stage_background_image((dir / "pick" / "a.png").string(), (dir / "blocker").string());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "selectImage mkdir: Not a directory");
}

TEST(ImageChooser, SevenPatternsInOrder) {
    auto r = image_chooser_request();
    EXPECT_EQ(r.kind, host::ChooserKind::open_file);
    EXPECT_EQ(r.title, "Select image");
    EXPECT_FALSE(r.folder);
    EXPECT_FALSE(r.file_name);
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Images");
    // Compared as an ordered list, so moving a pattern fails the test as well as losing one.
    EXPECT_EQ(r.filters[0].extensions,
              (std::vector<std::string>{"[pP][nN][gG]", "[jJ][pP][gG]", "[jJ][pP][eE][gG]", "[gG][iI][fF]",
                                        "[sS][vV][gG]", "[bB][mM][pP]", "[tT][iI][fF][fF]"}));
}

}  // namespace
}  // namespace desktop
