/*
 * Drives the whole update path: reading the settings, working out the package address,
 * downloading, checking the signature and installing. The Updater fixture serves settings from
 * memory and packages from a local HTTP fake, and points the cache at a scratch folder, so a
 * package goes from the site to the updates folder and from there to a launcher or over an
 * AppImage. A download must end with a verified package plus its .sig, or with an empty folder.
 * Timing, limits and environment variables are process-wide, so a test that changes them has to
 * undo it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "desktop/limits.hpp"
#include "desktop/timing.hpp"
#include "desktop/update_package.hpp"
#include "desktop/updater.hpp"
#include "desktop_fixture.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/recording_programs.hpp"
#include "fakes/test_signing.hpp"
#include "host/core/file_source.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/private_mount.hpp"

using namespace desktop_test;
using nlohmann::json;

namespace {

// Holds the application's files in memory, so a test changes the settings by assigning to an entry
// of files. A missing key gives nullopt and not an empty text, which keeps absent and empty apart.
class MapSource : public host::FileSource {
public:
    std::map<std::string, std::string> files;
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files.find(std::string(key));
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>&) const override {}
};

// Sets (or unsets, for nullptr) an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // saved_ stays empty when the variable was not set, which lets the destructor tell unset
        // from set but empty and put back exactly that state.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace

TEST(UpdateTarget, OsReleaseExtension) {
    struct Case {
        const char* text;
        const char* ext;
    };
    // ID and ID_LIKE decide, and a quoted ID_LIKE with several names counts if one of them
    // matches. PRETTY_NAME is ignored, case matters, and a text without a match, even an empty
    // one, gives .deb.
    for (auto c : {Case{"ID=fedora\n", ".rpm"}, Case{"NAME=x\nID_LIKE=\"rhel fedora\"\n", ".rpm"},
                   Case{"ID=opensuse-tumbleweed\n", ".rpm"}, Case{"ID=ubuntu\nID_LIKE=debian\n", ".deb"},
                   Case{"ID=Fedora\n", ".deb"}, Case{"PRETTY_NAME=\"Fedora Linux\"\n", ".deb"}, Case{"", ".deb"}})
        EXPECT_EQ(desktop::os_release_extension(c.text), c.ext) << c.text;
}

TEST(UpdateTarget, AddressAndMissingMembers) {
    // With none, one or two slashes at the end of url, the result has a single slash before
    // linux-x86_64.
    for (const char* url : {"https://h.test/D/qm", "https://h.test/D/qm/", "https://h.test/D/qm//"}) {
        auto t = desktop::update_target_from(json{{"url", url}, {"filePrefix", "qm"}}, ".deb").value();
        EXPECT_EQ(t.file, "qm.deb");
        EXPECT_EQ(t.url, "https://h.test/D/qm/linux-x86_64/qm.deb");
    }
    EXPECT_EQ(desktop::update_target_from(json{{"filePrefix", "qm"}}, ".deb").error(), "info/update.json: no url");
    EXPECT_EQ(desktop::update_target_from(json{{"url", "u"}, {"filePrefix", 1}}, ".deb").error(), "info/update.json: no filePrefix");
    EXPECT_EQ(desktop::update_target_from(json::array(), ".deb").error(), "info/update.json: no url");
}

TEST(UpdateTarget, AppImageTrustedOnlyInsideItsAppDir) {
    auto dir = scratch("appimg");
    test_support::put(dir / "x.AppImage", "img");
    test_support::put(dir / "mnt/usr/bin/prog", "");
    fs::create_directories(dir / "elsewhere");
    std::string img = (dir / "x.AppImage").string(), mnt = (dir / "mnt").string(), prog = (dir / "mnt/usr/bin/prog").string();
    // An image path counts if it is an existing plain file and the running program lies under the
    // mount folder. Each refusal below breaks one of these conditions. Without them, variables
    // inherited from some other program could make an installation overwrite an unrelated file.
    EXPECT_EQ(desktop::trusted_appimage_from(img.c_str(), mnt.c_str(), prog), img);
    EXPECT_FALSE(desktop::trusted_appimage_from(img.c_str(), nullptr, prog));
    EXPECT_FALSE(desktop::trusted_appimage_from(img.c_str(), (dir / "elsewhere").c_str(), prog));
    EXPECT_FALSE(desktop::trusted_appimage_from(nullptr, mnt.c_str(), prog));
    EXPECT_FALSE(desktop::trusted_appimage_from((dir / "missing").c_str(), mnt.c_str(), prog));
    EXPECT_FALSE(desktop::trusted_appimage_from(mnt.c_str(), mnt.c_str(), prog));   // a folder
    fs::remove_all(dir);
}

TEST(UpdateSignature, KeysAndSignatureTexts) {
    // Settings without a signingKey still yield a key of the full 32 bytes. A member that is
    // present but malformed is an error, not a reason to fall back.
    EXPECT_EQ(desktop::signing_key(json::object()).value().size(), 32u);
    fakes::TestSigningKey k;
    EXPECT_EQ(desktop::signing_key(json{{"signingKey", k.public_base64()}}).value().size(), 32u);
    // Valid base64 is not enough: AAAA decodes to 3 bytes, and 44 letters without padding to 33,
    // one more than a key has.
    for (const json& bad : {json(1), json("AAAA"), json("not base64!"), json(std::string(44, 'A'))})
        EXPECT_EQ(desktop::signing_key(json{{"signingKey", bad}}).error(), "info/update.json: bad signingKey") << bad;
    std::string sig = k.sign_base64("data");
    EXPECT_TRUE(desktop::parse_signature(" " + sig.substr(0, 20) + "\n" + sig.substr(20) + "\r\n"));
    // White space within the signature is dropped, yet 4096 more blanks are refused, so the raw
    // length is limited too. Cut to 84 characters, the text can carry 63 bytes at most, too few
    // for a signature.
    EXPECT_FALSE(desktop::parse_signature(sig + std::string(4096, ' ')));
    EXPECT_FALSE(desktop::parse_signature(sig.substr(0, 84)));
}

// The defaults describe a working setup, and a test changes just the part it is about. Downloads
// and installations share state, with its busy and cancel flags, and read their settings from
// assets on each call.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch("upd");
        cache_env = std::make_unique<EnvVar>("XDG_CACHE_HOME", (dir / "cache").c_str());
        appimage_env = std::make_unique<EnvVar>("APPIMAGE", nullptr);
        file = "quorvel-manager" + desktop::package_extension();
        updates = dir / "cache" / "com.test.qm" / "updates";
        serve_base("/files/");
        saved = desktop::timing();
    }
    // Timing is global and has to be put back here; the environment variables follow when their
    // owners are destroyed with the fixture.
    void TearDown() override {
        desktop::timing() = saved;
        fs::remove_all(dir);
    }
    // Settings whose "url" is `prefix` on the fake; the package is then "<prefix>linux-x86_64/<file>".
    void serve_base(const std::string& prefix, std::optional<std::string> key = std::nullopt) {
        // The last slash is cut because the updater adds its own: "/files/" gives a url ending in
        // "/files", and the package is then fetched from "/files/linux-x86_64/" plus its name.
        json s{{"url", srv.url(prefix.substr(0, prefix.size() - 1))}, {"filePrefix", "quorvel-manager"},
               {"signingKey", key.value_or(signer.public_base64())}};
        assets.files["/info/update.json"] = s.dump();
    }
    // Passing other signed_bytes gives a package whose signature is well formed but belongs to
    // different content.
    void publish(const std::string& bytes, std::optional<std::string> signed_bytes = std::nullopt) {
        test_support::put(dir / "site/linux-x86_64" / file, bytes);
        test_support::put(dir / "site/linux-x86_64" / (file + ".sig"), signer.sign_base64(signed_bytes.value_or(bytes)) + "\n");
    }
    std::expected<std::string, std::string> download() {
        return desktop::download_update(state, assets, "com.test.qm", [&](std::string t) { msgs.add(std::move(t)); });
    }

    fs::path dir, updates;
    std::string file;
    std::unique_ptr<EnvVar> cache_env, appimage_env;
    fakes::TestSigningKey signer;
    fakes::HttpFake srv{fs::temp_directory_path()};
    MapSource assets;
    desktop::UpdaterState state;
    Messages msgs;
    test_support::LogCapture logs;
    desktop::Timing saved;
};

TEST_F(Updater, CurrentVersionReply) {
    auto r = desktop::current_version(assets, "1.2.3").value();
    EXPECT_EQ(r.dump(), json::object().dump().substr(0, 0) + R"({"version":"1.2.3","platform":"linux-x86_64","file":")" + file +
                            R"(","url":")" + srv.url("/files/linux-x86_64/") + file + R"(","installable":true})");
    assets.files.clear();
    // The lookup's fallbacks end at the start page, which is no JSON.
    assets.files["/index.html"] = "<html>";
    EXPECT_TRUE(desktop::current_version(assets, "1").error().starts_with("info/update.json: "));
}

TEST_F(Updater, DownloadVerifiedAndKeptWithItsSignature) {
    // The fixture's fake is rebuilt in place to serve the site folder; ending its life first keeps
    // the one destructor call at the end of the fixture valid. The settings are written again
    // because they hold the address of the former fake.
    srv.~HttpFake();
    new (&srv) fakes::HttpFake(dir / "site");
    serve_base("/files/");
    test_support::put(updates / "old.deb", "old");
    publish(std::string(300000, 'p'));
    auto path = download();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (updates / file).string());
    EXPECT_EQ(names_in(updates), (std::vector<std::string>{file, file + ".sig"}));   // earlier packages gone
    auto m = msgs.parsed();
    // The length is known here, so the first message comes before any data and the last reports
    // exactly 1.0: a progress bar starts at nothing and ends full.
    EXPECT_EQ(msgs.texts.front(), R"({"downloaded":0,"total":300000,"progress":0.0})");
    EXPECT_EQ(msgs.texts.back(), R"({"downloaded":300000,"total":300000,"progress":1.0})");
    EXPECT_EQ(logs.count("update download " + srv.url("/files/linux-x86_64/" + file) + " -> " + *path), 1u);

    // Installing checks the signature again.
    fakes::recording_program(dir / "bin", "xdg-open");
    EnvVar path_env("PATH", (dir / "bin").c_str());
    auto done = desktop::install_update(state, assets, "com.test.qm", *path);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(done->restart_into);
    for (int i = 0; i < 200 && fakes::recorded_calls(dir / "bin", "xdg-open").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The installer gets a private copy of what was checked, under its own name.
    auto calls = fakes::recorded_calls(dir / "bin", "xdg-open");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    fs::path handed = calls[0][0];
    EXPECT_EQ(handed.filename(), file);
    // The copy lies in a folder of its own below updates, so two parents up must be updates again.
    // canonical evens out links in the temporary path.
    EXPECT_EQ(fs::canonical(handed.parent_path().parent_path()), fs::canonical(updates));
    EXPECT_EQ(test_support::slurp(handed), std::string(300000, 'p'));
    // The signature file still belongs to the old bytes. An altered package and a missing
    // signature give the same message.
    test_support::put(updates / file, std::string(300000, 'q'));
    EXPECT_EQ(desktop::install_update(state, assets, "com.test.qm", *path).error(), "signature check failed");
    fs::remove(updates / (file + ".sig"));
    EXPECT_EQ(desktop::install_update(state, assets, "com.test.qm", *path).error(), "signature check failed");
}

TEST_F(Updater, FailuresLeaveNothingBehind) {
    srv.~HttpFake();
    new (&srv) fakes::HttpFake(dir / "site");
    struct Case {
        std::string base;
        std::function<void()> prepare;
        std::string failure;
    };
    fakes::TestSigningKey other;
    // An empty body is incomplete even though 0/0 seems to add up. Without a declared length the
    // total shows as 0, hence 1000/0 for a chunked body that is cut off. 1073741825 is 1024 *
    // 1048576 + 1, one byte over the ceiling. The third case removes the site, so those after it
    // use paths that the fake answers without files.
    std::vector<Case> cases = {
        {"/files/", [&] { publish("package", "tampered"); }, "signature check failed"},
        {"/files/", [&] { publish("package"); fs::remove(dir / "site/linux-x86_64" / (file + ".sig")); }, "signature check failed"},
        {"/files/", [&] { fs::remove_all(dir / "site"); }, "HTTP status 404 Not Found"},
        {"/status/404/", [] {}, "HTTP status 404 Not Found"},
        {"/nolen/0/", [] {}, "incomplete download (0/0)"},
        {"/len/0/", [] {}, "incomplete download (0/0)"},
        {"/short/1000/", [] {}, "incomplete download (500/1000)"},
        {"/cutchunked/1000/", [] {}, "incomplete download (1000/0)"},
        {"/len/1073741825/", [] {}, "update package larger than 1024 MiB"},
    };
    for (auto& c : cases) {
        c.prepare();
        serve_base(c.base);
        msgs.texts.clear();
        EXPECT_EQ(download().error(), c.failure) << c.base;
        EXPECT_EQ(names_in(updates), std::vector<std::string>{}) << c.base;
        // The same failure text occurs in several cases, so the count of one holds only because
        // the log is cleared at the end of every round.
        EXPECT_EQ(logs.count("update download: " + c.failure), 1u) << c.base;
        logs.clear();
    }
    // An endless body stops at the ceiling (scaled down here).
    desktop::limits().update_package = 100000;
    serve_base("/nolen/200000/");
    EXPECT_EQ(download().error(), "update package larger than 100000 bytes");
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});
    // The limits are global, so the defaults return before the next downloads.
    desktop::limits() = desktop::Limits{};
    publish("package");
    // The package is signed correctly, but not by the key that the settings name.
    serve_base("/files/", other.public_base64());
    EXPECT_EQ(download().error(), "signature check failed");
    serve_base("/files/", "AAAA");
    EXPECT_EQ(download().error(), "info/update.json: bad signingKey");
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});
}

// On a 48 MiB file system the update download keeps the 32 MiB reserve as every download does: a declared
// length that cannot fit is refused before writing, an unannounced body at the write that would breach
// it; neither leaves a file. Runs in a child with a private mount namespace (needs root).
TEST_F(Updater, KeepsTheFreeSpaceReserve) {
    fs::create_directories(dir / "cache");
    auto outcome = test_support::in_private_mount(dir / "cache", "size=48m", [&]() -> std::string {
        // The child reports by text, because an expectation that fails in another process would
        // not fail this one. An empty report means success.
        std::string report;
        // 20000000 bytes on an empty 48 MiB file system would leave 50331648 - 20000000 = 30331648
        // bytes, below the reserve of 33554432, so both downloads must fail.
        for (const char* base : {"/len/20000000/", "/nolen/20000000/"}) {
            serve_base(base);
            std::atomic<bool> done{false};
            std::uint64_t lowest = UINT64_MAX;
            // Watches the free space from a second thread while the download runs. lowest needs no
            // lock, since no other thread writes it and it is read after join().
            std::thread sample([&] {
                while (!done) {
                    lowest = std::min(lowest, fs::space(dir / "cache").available);
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            auto r = download();
            done = true;
            sample.join();
            std::cout << base << ": lowest free space " << (lowest >> 20) << " MiB" << std::endl;
            if (lowest < (32u << 20)) report += std::string(base) + " went below the reserve\n";
            if (r || r.error() != "not enough free space in " + updates.string() + ": 32 MiB must stay free")
                report += std::string(base) + " " + (r ? *r : r.error()) + "\n";
            if (!names_in(updates).empty()) report += std::string(base) + " left files\n";
        }
        return report;
    });
    if (!outcome) GTEST_SKIP() << outcome.error();
    EXPECT_EQ(*outcome, "");
}

TEST_F(Updater, NoLengthPacedProgressAndCancel) {
    // At one message per 100 ms, a body of 600 ms gives about six, plus those at the start and
    // end. The bounds of 3 and 10 leave room for a slow machine.
    desktop::timing().update_progress = std::chrono::milliseconds(100);
    serve_base("/drip/30/20/");   // 30 bytes over about 600 ms, no length; the signature URL drips too
    auto r = download();
    ASSERT_FALSE(r);
    // The dripped body is no signature, so the download itself ran to its end and failed at the
    // check.
    EXPECT_EQ(r.error(), "signature check failed");
    auto m = msgs.parsed();
    ASSERT_GE(m.size(), 3u);
    EXPECT_LE(m.size(), 10u);   // paced, not one per byte
    for (const auto& x : m) {
        EXPECT_EQ(x["total"], 0);
        EXPECT_EQ(x["progress"], -1.0);
    }
    EXPECT_LE(m.back()["downloaded"], 30);

    // At 10 ms a byte this would take about ten seconds, so the cancel after 150 ms falls in the
    // middle.
    serve_base("/drip/1000/10/");
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        state.cancel.store(true);
    });
    EXPECT_EQ(download().error(), "CANCELED");
    cancel.join();
    EXPECT_EQ(logs.count("update download canceled"), 1u);
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});
    // A cancel before a download does not reach it.
    state.cancel.store(true);
    serve_base("/len/10/");
    // Reaching the signature check proves that the old flag was cleared at the start; otherwise
    // the result would be CANCELED.
    EXPECT_EQ(download().error(), "signature check failed");
}

TEST_F(Updater, StalledAndSilentServers) {
    desktop::timing().update_stall = std::chrono::milliseconds(1000);
    serve_base("/slow/10/2500/");
    EXPECT_EQ(download().error(), "download stalled");
    {
        fakes::SilentListener silent;
        assets.files["/info/update.json"] = json{{"url", silent.url()}, {"filePrefix", "q"}}.dump();
        EXPECT_EQ(download().error(), "no answer from the update server");
    }
    // The head limit covers the whole head, however the server spreads it out.
    desktop::timing().update_head = std::chrono::milliseconds(1000);
    serve_base("/slowhead/8/250/");
    EXPECT_EQ(download().error(), "no answer from the update server");
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});
}

TEST_F(Updater, InstallRefusals) {
    test_support::put(updates / file, "x");
    test_support::put(dir / "outside.deb", "x");
    // The link lies inside updates but leads out, so the place has to be judged after links are
    // resolved. updates-evil begins with the same letters as updates, which a plain comparison of
    // text prefixes would let through.
    fs::create_symlink(dir / "outside.deb", updates / "link.deb");
    fs::create_directories(updates / "sub");
    fs::create_directories(dir / "cache/com.test.qm/updates-evil");
    test_support::put(dir / "cache/com.test.qm/updates-evil/p.deb", "x");
    struct Case {
        std::string path, failure;
    };
    for (const auto& c : {Case{(dir / "outside.deb").string(), "not a downloaded installer"},
                          Case{(updates / "link.deb").string(), "not a downloaded installer"},
                          Case{(updates / "sub").string(), "not a downloaded installer"},
                          Case{updates.string(), "not a downloaded installer"},
                          Case{(dir / "cache/com.test.qm/updates-evil/p.deb").string(), "not a downloaded installer"},
                          Case{(updates / "missing").string(), "downloaded installer: No such file or directory"},
                          Case{(updates / file).string(), "signature check failed"}})
        EXPECT_EQ(desktop::install_update(state, assets, "com.test.qm", c.path).error(), c.failure) << c.path;
    state.busy.store(true);
    // The path does not exist, so this message shows that busy is looked at before the path.
    EXPECT_EQ(desktop::install_update(state, assets, "com.test.qm", "/nonexistent").error(), "a download is running");
}

// Another program of the user swaps the package for an unsigned one the moment the signature is read
// (a pipe in place of the signature file holds the check there); what gets installed is still the signed one.
TEST_F(Updater, PackageSwappedDuringTheCheckIsNotWhatIsInstalled) {
    const std::string pkg = "signed image", evil = "unsigned image";
    // The folder of the test program serves as APPDIR, which makes the running program count as
    // started from the AppImage.
    auto exe_dir = fs::canonical("/proc/self/exe").parent_path();
    fakes::recording_program(dir / "bin", "xdg-open");
    EnvVar path_env("PATH", (dir / "bin").c_str());
    for (bool appimage : {true, false}) {
        SCOPED_TRACE(appimage ? "AppImage" : "installer");
        // Also takes away the pipe of the first round, on which mkfifo would fail.
        fs::remove_all(updates);
        test_support::put(updates / file, pkg);
        test_support::put(dir / "evil", evil);
        const fs::path sig = updates / (file + ".sig");
        ASSERT_EQ(::mkfifo(sig.c_str(), 0600), 0);
        std::thread swapper([&] {
            // Opening a pipe for writing blocks until the installer opens it for reading, so the
            // swap falls inside the check. The signature sent afterwards fits the first package,
            // so it passes only if the installer already holds those bytes and does not read the
            // path again. Closing the pipe then ends the reader's input.
            int w = ::open(sig.c_str(), O_WRONLY | O_CLOEXEC);   // returns once the reader has opened it
            fs::rename(dir / "evil", updates / file);
            std::string text = signer.sign_base64(pkg) + "\n";
            EXPECT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(w);
        });
        test_support::put(dir / "run/app.AppImage", "old image");
        EnvVar img("APPIMAGE", appimage ? (dir / "run/app.AppImage").c_str() : nullptr);
        EnvVar appdir("APPDIR", appimage ? exe_dir.c_str() : nullptr);
        auto done = desktop::install_update(state, assets, "com.test.qm", (updates / file).string());
        // Joined before the assertion, because leaving the test with a std::thread not yet joined
        // would end the whole program.
        swapper.join();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(test_support::slurp(updates / file), evil);   // the swap did happen
        if (appimage) {
            EXPECT_EQ(test_support::slurp(dir / "run/app.AppImage"), pkg);
            continue;
        }
        for (int i = 0; i < 200 && fakes::recorded_calls(dir / "bin", "xdg-open").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto calls = fakes::recorded_calls(dir / "bin", "xdg-open");
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].size(), 1u);
        EXPECT_EQ(test_support::slurp(calls[0][0]), pkg);
    }
}

// A private installer copy left by an earlier installation goes with the next download's clearing.
TEST_F(Updater, ClearingRemovesInstallerCopies) {
    test_support::put(updates / ".install-abc123" / file, "copy");
    test_support::put(updates / "old.deb", "old");
    desktop::clear_updates_dir(updates.string());
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});
}

TEST_F(Updater, AppImageReplacedInPlace) {
    std::string pkg = "new image";
    test_support::put(updates / file, pkg);
    test_support::put(updates / (file + ".sig"), signer.sign_base64(pkg));
    test_support::put(dir / "run/app.AppImage", "old image");
    // A stale ".new" that is a link elsewhere is removed, not followed.
    test_support::put(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "run/app.AppImage.new");
    auto exe_dir = fs::canonical("/proc/self/exe").parent_path();
    EnvVar img("APPIMAGE", (dir / "run/app.AppImage").c_str());
    EnvVar appdir("APPDIR", exe_dir.c_str());
    auto done = desktop::install_update(state, assets, "com.test.qm", (updates / file).string());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->restart_into, (dir / "run/app.AppImage").string());
    EXPECT_EQ(test_support::slurp(dir / "run/app.AppImage"), pkg);
    // The image must be executable to be started again, whatever mode the downloaded file had.
    EXPECT_EQ(fs::status(dir / "run/app.AppImage").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(names_in(dir / "run"), std::vector<std::string>{"app.AppImage"});
    EXPECT_EQ(test_support::slurp(dir / "victim"), "keep");
}
