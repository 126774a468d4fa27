/*
 * Prepares the folders and files the application needs at start-up and returns the skin name, the
 * skin's title and the saved title-bar mode. prepare_setup_files drives the rest: it points the
 * asset source at the disk folder first, so that the later skin lookups go through it, then
 * creates folders, seeds a new project through seed_from_scaffold and ends with
 * read_integrated_title_bar. The small helpers hand errors back as std::error_code, and their
 * callers choose between logging and dropping them. The skin name and title are also published
 * through the roots setters.
 */
#include "shell/setup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "host/core/asset_lookup.hpp"
#include "roots/skin.hpp"

namespace shell {
namespace {

constexpr std::string_view kTarget = common::log_target::kApp;

std::string lossy(const std::string& p) { return common::lossy_utf8(p); }

// A folder that already exists counts as success, so this can run at each start. The overload
// taking an error_code is used so that a failure comes back as a value and not as a filesystem
// exception.
std::error_code create_dirs(const std::string& dir) {
    if (common::names_no_file(dir)) return std::make_error_code(std::errc::invalid_argument);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
}

// A stat that fails for whatever reason counts as absent; symbolic links are followed, so a
// dangling link is absent too.
bool exists(const std::string& path) {
    struct stat st {};
    return !common::names_no_file(path) && ::stat(path.c_str(), &st) == 0;
}

// Call this directly after the failing system call, before anything else can change errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// A new file of a folder that did not exist before: written directly, no fsync.
std::error_code write_new(const std::string& path, std::string_view bytes, bool exclusive) {
    if (common::names_no_file(path)) return std::make_error_code(std::errc::invalid_argument);
    // With `exclusive`, an existing file is left untouched and the open fails with file_exists;
    // without it, the old content is cut to nothing first.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return errno_code();
    std::error_code ec;
    // One write may take only part of the data: if 4 of 10 bytes are accepted, the view shrinks to
    // the remaining 6 and the loop goes on. A call interrupted by a signal is repeated with the
    // same bytes.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = errno_code();
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Closing can report a late write error, so it is checked, but an earlier error is the one
    // kept.
    if (::close(fd) != 0 && !ec) ec = errno_code();
    return ec;
}

// The bytes the asset lookup gives for `name`, else for "/" + name.
std::optional<std::string> app_file(const host::FileSource& assets, const std::string& name) {
    if (auto a = host::lookup_asset(assets, name)) return std::move(a->bytes);
    if (auto a = host::lookup_asset(assets, "/" + name)) return std::move(a->bytes);
    return std::nullopt;
}

}  // namespace

size_t seed_from_scaffold(const host::EmbeddedTable& scaffold, const std::string& dest, std::string_view skin) {
    std::vector<std::string_view> keys;
    scaffold.iter([&](std::string_view key, std::string_view) { keys.push_back(key); });
    // The icons first, then the other folders.
    std::stable_partition(keys.begin(), keys.end(), [](std::string_view k) { return k.starts_with("/icons/"); });
    size_t failed = 0;
    for (auto key : keys) {
        std::string rel(key.substr(1));
        // The skin folder is put in after the 6 characters of "icons/": with skin "Blue", the key
        // "/icons/a.png" loses its slash and becomes "icons/Blue/a.png". Other keys keep their
        // path.
        if (rel.starts_with("icons/")) rel = "icons/" + std::string(skin) + "/" + rel.substr(6);
        std::string target = roots::join_path(dest, rel);
        (void)common::create_parent_dirs(target);
        auto bytes = scaffold.get(key);
        // A parent folder that could not be created shows up here, because the open then fails;
        // the file is logged and counted, and the loop goes on with the next one.
        std::error_code ec = bytes ? write_new(target, *bytes, false) : std::make_error_code(std::errc::io_error);
        if (ec) {
            common::log::warn(kTarget, "seeding {} failed: {}", lossy(target), common::error_text(ec));
            ++failed;
        }
    }
    return failed;
}

bool read_integrated_title_bar(const std::string& storage, std::string* problem) {
    auto complain = [&](std::string why) {
        if (problem) *problem = std::move(why);
        return false;
    };
    auto text = common::read_file(roots::join_path(storage, "VYRManager/config.json"));
    // A missing file is the normal state before any setting was saved, so it gives false without
    // filling `problem`.
    if (!text) return text.error() == std::errc::no_such_file_or_directory ? false : complain(common::error_text(text.error()));
    if (!common::is_valid_utf8(*text)) return complain("it is not UTF-8 text");
    // Exceptions are switched off in this call; broken text yields a discarded value, which is
    // tested next.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return complain("it is not valid JSON");
    if (!doc.is_object()) return complain("it is not a JSON object");
    auto it = doc.find("integratedTitleBar");
    // The string "true" or the number 1 gives false here, and so does a missing key, all without a
    // complaint.
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

SetupFiles prepare_setup_files(const roots::Roots& roots, const host::FileSource& assets, host::UiDirOverride& ui_dir,
                               bool data_root_usable) {
    namespace log = common::log;
    if (roots.html_on_disk) {
        log::info(kTarget, "UI served from disk: {}", lossy(roots.html));
        // This must come before the lookups of ".env" and the skin file below, since `assets`
        // reads this override; set later, the skin would be taken from the other source.
        ui_dir.set(roots.html);
    }
    const std::string project = roots::join_path(roots.instance, "project");
    log::info(kTarget, "roots: app={} data={} html={} instance={} project={}", lossy(roots.app), lossy(roots.data),
              lossy(roots.html), roots.instance_index, lossy(project));

    // Every write under an unusable data root would fail on its own line, after the one line that said why.
    if (!data_root_usable)
        log::info(kTarget, "no working folders and no project assets under {}: the data root cannot be used",
                  lossy(roots.data));
    else
        for (const auto& dir : {project, roots::join_path(roots.data, "plugins/downloads"), roots::join_path(roots.data, "temp")})
            if (auto ec = create_dirs(dir)) log::warn(kTarget, "could not create {}: {}", lossy(dir), common::error_text(ec));

    SetupFiles out;
    auto env = app_file(assets, ".env");
    // The skin name has to be known before the next steps: it selects the skin file that holds the
    // title and names the icon folder of a new project.
    out.skin = env ? roots::parse_skin_name(common::lossy_utf8(*env)) : std::string(roots::kDefaultSkin);
    roots::set_active_skin(out.skin);

    if (auto skin_file = app_file(assets, "skins/Skin_" + out.skin + ".json")) {
        out.app_title = roots::parse_skin_app_title(*skin_file);
        if (out.app_title) roots::set_skin_app_title(*out.app_title);
    }

    const std::string assets_dir = roots::join_path(project, "assets");
    // Only a project without an assets folder is seeded. Since seeding replaces files, running it
    // on an existing folder would overwrite what the user changed there. The project folder made
    // above does not affect this test, as it is the parent.
    if (data_root_usable && !exists(assets_dir)) {
        size_t failed = seed_from_scaffold(host::EmbeddedTable(host::embedded::project_scaffold()), assets_dir, out.skin);
        (void)create_dirs(roots::join_path(assets_dir, "img/templates"));
        (void)create_dirs(roots::join_path(assets_dir, "img/backgrounds"));
        // Success is told only when it was had; the files that failed were named above.
        if (failed == 0) log::info(kTarget, "seeded project assets at {} (icons under {}/)", lossy(assets_dir), out.skin);
        else log::warn(kTarget, "project assets at {} are incomplete: {} files could not be written", lossy(assets_dir), failed);
    }

    const std::string custom = roots::join_path(roots.storage, "VYRManager/assets/icons/custom");
    if (!data_root_usable && roots::path_has_prefix(roots.storage, roots.data)) {
        // The storage folder fell back to one inside the data root: left out with the rest.
    } else if (auto ec = create_dirs(custom)) {
        log::warn(kTarget, "could not create storage scaffold {}: {}", lossy(custom), common::error_text(ec));
    } else {
        const std::string pan = roots::join_path(custom, "iconsPan.json");
        // Exclusive creation keeps a list the user already has; file_exists is therefore the
        // expected result on later starts and is not logged.
        if (auto ec2 = write_new(pan, "[]", true); ec2 && ec2 != std::errc::file_exists)
            log::warn(kTarget, "could not seed {}: {}", lossy(pan), common::error_text(ec2));
    }

    std::string problem;
    out.integrated_title_bar = read_integrated_title_bar(roots.storage, &problem);
    if (!problem.empty())
        log::warn(kTarget, "ignoring the settings file {}: {}",
                  lossy(roots::join_path(roots.storage, "VYRManager/config.json")), problem);
    return out;
}

}  // namespace shell
