/*
 * Guards the project folder with one process-wide mutex and holds the operations that change it in
 * place. Callers first get a ProjectGuard, either at once or after the save holds have cleared,
 * and keep it while they write a text file or empty the folder. The functions that write and clear
 * do not lock by themselves, and the mutex is not recursive, so a thread that has the guard must
 * not ask for a second one.
 */
#include "bridge/project/project_lock.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "bridge/project/project_files.hpp"
#include "bridge/project/save_holds.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

std::mutex g_project_lock;

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<void, std::string> make_dirs(const std::string& dir) {
    if (common::names_no_file(dir)) return std::unexpected(sys_text(EINVAL));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace

ProjectGuard lock_project() { return ProjectGuard(g_project_lock); }

ProjectGuard wait_project_holds() {
    // The wait comes before the lock: waiting with the mutex held would block callers of
    // lock_project for as long as the holds last.
    save_holds().wait_clear(hold_wait_limit());
    return lock_project();
}

std::expected<std::string, std::string> resolve_write_path(const roots::Roots& roots, std::string_view path) {
    // The empty path is tested first because front() needs a character; it then takes the html
    // branch like a relative path.
    if (!path.empty() && path.front() == '/') return roots::redirect_to_instance(roots, path);
    return roots::resolve_html_path(roots, path);
}

std::expected<void, std::string> write_text_file(const roots::Roots& roots, std::string_view path,
                                                 std::string_view text) {
    auto resolved = resolve_write_path(roots, path);
    if (!resolved) return std::unexpected(resolved.error());
    const std::string& target = *resolved;
    // The parent folder has to exist before the write, as the replacement file is created beside
    // the target. A target without a parent part skips this step.
    if (std::string parent = common::parent_folder(target); !parent.empty()) {
        if (auto made = make_dirs(parent); !made)
            return std::unexpected("mkdir " + common::lossy_utf8(parent) + ": " + made.error());
    }
    if (auto w = common::write_file_replace(target, text); !w)
        return std::unexpected("writeFile " + common::lossy_utf8(target) + ": " + common::error_text(w.error()));
    return {};
}

std::expected<void, std::string> clear_project_folder(const roots::Roots& roots) {
    std::string folder = roots::join_path(roots.instance, "project");
    struct stat st {};
    // stat() follows links, so a project folder reached through a link is emptied where it really
    // lies.
    if (common::names_no_file(folder) || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (auto made = make_dirs(folder); !made) return std::unexpected("clearProject mkdir: " + made.error());
        return {};
    }
    DIR* d = ::opendir(folder.c_str());
    if (!d) return std::unexpected("clearProject: " + sys_text(errno));
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == "assets") continue;
        std::string entry = folder + "/" + e->d_name;
        bool is_dir = false;
        if (e->d_type != DT_UNKNOWN) {
            is_dir = e->d_type == DT_DIR;
        } else {
            struct stat es {};
            // lstat() keeps a link to a folder from counting as a folder, so the link itself is
            // unlinked and the folder behind it keeps its content.
            is_dir = ::lstat(entry.c_str(), &es) == 0 && S_ISDIR(es.st_mode);
        }
        std::error_code ec;
        if (is_dir) {
            std::filesystem::remove_all(entry, ec);  // does not follow symbolic links inside
        } else if (::unlink(entry.c_str()) != 0) {
            ec = {errno, std::generic_category()};
        }
        // One entry that cannot be removed does not stop the rest; the function still returns
        // success, and the log alone names what stayed.
        if (ec)
            common::log::warn(kFsOpsTarget, "clearProject: could not remove {}: {}", common::lossy_utf8(entry),
                              ec.message());
    }
    ::closedir(d);
    return {};
}

}  // namespace bridge
