#include "bridge/project/archive_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "bridge/project/project_files.hpp"
#include "bridge/project/project_status.hpp"
#include "bridge/project/sqlite_db.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/temp_sibling.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

using Err = std::string;

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The temporary siblings of `target` are named "." + its name + ".tmp-" + hex digits, as those of every
// file replaced in place (see common/temp_sibling.hpp).
std::string temp_prefix(const std::string& target) {
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + ".tmp-";
}

// Removes the temporary siblings of `target` left by saves that were killed: those whose lock is free.
void remove_abandoned_temps(const std::string& target) {
    for (const auto& path : common::remove_abandoned_temps(temp_prefix(target), ""))
        common::log::info(kMiscTarget, "saveProject: removed {} left by an interrupted save", common::lossy_utf8(path));
}

// Moves the finished archive to the target atomically. An existing archive is swapped out and then removed:
// unlike a rename over it, the exchange does not make the file system flush the new file on the spot, and the
// target holds one whole archive or the other at every moment. Answers 0 or the system error.
int put_in_place(const std::string& temp, const std::string& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(temp.c_str());  // now the previous archive
        return 0;
    }
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTDIR) return errno;
    return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

struct Writer {
    const roots::Roots& roots;
    std::string_view skin;
    std::string_view json;
    const std::string& target;
    std::string temp;
    int temp_lock = -1;  // held until the temporary file is gone
    sqlite::Db db;
    bool in_tx = false;

    std::expected<void, Err> run() {
        if (target.empty()) return std::unexpected(Err("saveProject: empty project path"));
        if (std::string parent = common::parent_folder(target); !parent.empty() && !common::names_no_file(target)) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return std::unexpected("saveProject mkdir: " + ec.message());
        }
        auto cannot_create = [&](const std::string& why) {
            return std::unexpected("saveProject: cannot create " + common::lossy_utf8(target) + ": " + why);
        };
        if (common::names_no_file(target)) return cannot_create("path contains a NUL byte");
        struct stat st {};
        // A link is replaced like a file; only a real folder stands in the way.
        if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cannot_create(sys_text(EISDIR));
        remove_abandoned_temps(target);
        // Locked for as long as it exists, so a later save can tell the leftovers of a killed one (lock free)
        // from a save still running elsewhere. Mode as a new file would get, or the old archive's.
        struct stat old {};
        bool have_old = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        auto tmp = common::create_locked_temp(temp_prefix(target), "");
        if (!tmp) return cannot_create(tmp.error().message());
        temp = tmp->path;
        temp_lock = tmp->fd;
        if (have_old) (void)::fchmod(temp_lock, old.st_mode & 07777);
        auto opened = sqlite::Db::open(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        if (!opened) return cannot_create(opened.error());
        db = std::move(*opened);

        if (auto r = db.exec("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;"); !r)
            return std::unexpected("saveProject: setting pragmas: " + r.error());
        if (auto r = db.exec(kCreateArchiveTable); !r) return std::unexpected("saveProject: creating table: " + r.error());

        std::string assets = roots::join_path(roots.instance, "project/assets");
        std::vector<std::string> files;
        collect_files(assets, files);

        if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected("saveProject: starting transaction: " + r.error());
        in_tx = true;
        {
            auto ins = sqlite::Stmt::prepare(db, "INSERT INTO vyr_project (type, info, data) VALUES ('objects', ?1, NULL)");
            if (!ins) return std::unexpected("saveProject: writing project JSON: " + ins.error());
            ins->bind_text(1, json);
            if (ins->step() != SQLITE_DONE) return std::unexpected("saveProject: writing project JSON: " + db.errmsg());
        }
        common::log::info(kMiscTarget, "saveProject: project JSON md5 {} ({} bytes) -> {}", md5_hex(json), json.size(),
                          common::lossy_utf8(target));

        auto img = sqlite::Stmt::prepare(db, "INSERT INTO vyr_project (type, info, data) VALUES ('image', ?1, ?2)");
        if (!img) return std::unexpected("saveProject: preparing image insert: " + img.error());
        size_t stored = 0, skipped = 0;
        std::string buf, key;
        for (const auto& rel : files) {
            if (in_skin_icon_folder(rel, skin)) {
                ++skipped;
                continue;
            }
            key = "/project/assets/" + rel;
            for (auto& c : key)
                if (c == '\\') c = '/';
            std::string full = assets + "/" + rel;
            if (auto ec = read_whole_file(full, buf)) {
                common::log::warn(kMiscTarget, "saveProject: skipping {}: {}", common::lossy_utf8(full), ec.message());
                continue;
            }
            img->bind_text(1, key);
            img->bind_blob(2, buf);
            int rc = img->step();
            img->reset();
            if (rc != SQLITE_DONE)
                return std::unexpected("saveProject: writing " + common::lossy_utf8(key) + ": " + db.errmsg());
            ++stored;
        }
        img->finalize();
        if (auto r = db.exec("COMMIT"); !r) return std::unexpected("saveProject: committing archive: " + r.error());
        in_tx = false;
        if (auto r = db.close(); !r) return std::unexpected("saveProject: committing archive: " + r.error());
        // Only a complete archive takes the target's place.
        if (auto r = put_in_place(temp, target); r != 0) return cannot_create(sys_text(r));
        common::release_temp(temp);
        temp.clear();
        common::log::info(kMiscTarget,
                          "saveProject: wrote {} with {} image(s)          ({} skin icon(s) skipped - template "
                          "scaffold, not project data)",
                          common::lossy_utf8(target), stored, skipped);
        return {};
    }

    void abandon() {
        if (in_tx) (void)db.exec("ROLLBACK");
        in_tx = false;
        (void)db.close();
        if (!temp.empty()) {
            ::unlink(temp.c_str());
            common::release_temp(temp);
        }
        temp.clear();
        if (temp_lock >= 0) ::close(temp_lock);
        temp_lock = -1;
    }
    ~Writer() { abandon(); }
};

}  // namespace

std::string save_project_archive(const roots::Roots& roots, std::string_view skin, std::string_view json,
                                 const std::string& archive_path) {
    std::string target = roots::redirect_to_instance(roots, archive_path);
    std::expected<void, Err> done;
    try {
        Writer w{roots, skin, json, target, {}, -1, {}, false};
        done = w.run();
    } catch (const std::exception& e) {  // out of memory on a huge file
        done = std::unexpected(std::string("saveProject: ") + e.what());
    }
    if (!done) {
        common::log::error(kMiscTarget, "saveProject: {}", done.error());
        return status_error(done.error());
    }
    return status_ok(archive_path, file_name_opt(archive_path));
}

}  // namespace bridge
