/*
 * Replaces a project folder as a whole by way of a staging folder created beside it.
 * ProjectStaging::create makes the staging folder, carry_over links or copies into it what must
 * survive from the old project, and swap_in exchanges the two folders and deletes the old one.
 * Until swap_in has put the staging folder in place, the destructor removes it, so a load that is
 * given up leaves the old project standing. The removal helpers first list a tree, then unlink its
 * files in parallel, then remove its folders.
 */
#include "bridge/project/project_swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "common/file_copy.hpp"
#include "bridge/project/project_files.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"

namespace bridge {
namespace {

constexpr std::string_view kStagingPrefix = ".project-load-";

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The kind of a directory entry, without following a link.
unsigned char entry_type(const std::string& abs, unsigned char type) {
    // Some file systems do not report the kind in the listing; only then is the extra lstat() paid
    // for.
    if (type != DT_UNKNOWN) return type;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return DT_UNKNOWN;
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

struct Plan {
    std::vector<std::string> files;
    std::vector<std::string> folders;  // deepest first
};

void plan_removal(const std::string& abs, const std::string& rel, const std::function<bool(std::string_view)>& keep,
                  Plan& plan) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + e->d_name;
        // A kept folder is skipped with everything below it, since the walk does not go into it.
        if (keep && keep(child_rel)) continue;
        std::string child_abs = abs + "/" + e->d_name;
        if (entry_type(child_abs, e->d_type) == DT_DIR) {
            plan_removal(child_abs, child_rel, keep, plan);
            // Added after the recursion, so each folder comes behind its subfolders and rmdir()
            // meets them already gone.
            plan.folders.push_back(std::move(child_abs));
        } else {
            plan.files.push_back(std::move(child_abs));  // a link goes itself; what it points to is never touched
        }
    }
    ::closedir(d);
}

// Removes the files on a few threads (the file system serves removals in different folders in parallel).
size_t remove_files(const std::vector<std::string>& files) {
    // `next` hands out blocks of indexes: each fetch_add gives one thread a range no other thread
    // gets, so no file is unlinked twice.
    std::atomic<size_t> next{0}, removed{0};
    constexpr size_t kBlock = 64;  // neighbouring files share a folder: one thread takes them together
    auto work = [&] {
        while (true) {
            size_t from = next.fetch_add(kBlock);
            if (from >= files.size()) return;
            for (size_t i = from; i < std::min(files.size(), from + kBlock); ++i) {
                if (::unlink(files[i].c_str()) == 0)
                    removed.fetch_add(1, std::memory_order_relaxed);
                else
                    common::log::warn(kMiscTarget, "loadProject: could not remove {}: {}", common::lossy_utf8(files[i]),
                                      sys_text(errno));
            }
        }
    };
    // Small jobs stay on the calling thread: 255 files start no helper, 1000 files start 3, and
    // from 1792 files on the limit of 7 applies.
    size_t helpers = std::min<size_t>(7, files.size() / (4 * kBlock));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    work();
    // The helpers use this function's locals by reference, so they must be joined before it
    // returns; joining also makes the relaxed count complete.
    for (auto& t : threads) t.join();
    return removed.load();
}

void remove_tree(const std::string& folder) {
    remove_below(folder, nullptr);
    ::rmdir(folder.c_str());
}

// Whether `rel` (relative to the project folder) lies in assets/, and the part below assets/.
std::optional<std::string_view> below_assets(std::string_view rel) {
    // "assets" gives an empty part, "assets/icons/a.svg" gives "icons/a.svg", and "assets2/x"
    // gives nothing because the slash is part of the test.
    if (rel == "assets") return std::string_view();
    if (!rel.starts_with("assets/")) return std::nullopt;
    return rel.substr(7);
}

// Copies the surviving part of the old project into the staging folder: everything outside
// assets/, and inside it only the skin's icon folder and fenk-icons. run() recurses by relative
// path, asks wanted_folder before entering a folder and kept_file before taking a file, and stops
// at the first error. The skin is held as a view, so its text must outlive the object.
class CarryOver {
public:
    CarryOver(std::string from, std::string to, std::string_view skin)
        : from_(std::move(from)), to_(std::move(to)), skin_(skin),
          skin_dir_(skin.empty() ? std::string("icons") : "icons/" + std::string(skin)) {}

    std::expected<void, std::string> run(const std::string& rel) {
        std::string abs = rel.empty() ? from_ : from_ + "/" + rel;
        DIR* d = ::opendir(abs.c_str());
        // A missing project folder at the top means there is nothing to keep and counts as
        // success; a subfolder that cannot be opened is an error, as its files would be lost in
        // the swap.
        if (!d) return errno == ENOENT && rel.empty() ? std::expected<void, std::string>() : fail(abs, errno);
        std::expected<void, std::string> result;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + e->d_name;
            std::string child_abs = abs + "/" + e->d_name;
            if (entry_type(child_abs, e->d_type) == DT_DIR) {
                if (!wanted_folder(child_rel)) continue;
                std::string made = to_ + "/" + child_rel;
                // EEXIST is accepted because the staging folder may already hold this folder.
                if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
                    result = fail(child_abs, errno);
                    break;
                }
                if (result = run(child_rel); !result) break;
                if (below_assets(child_rel)) ::rmdir(made.c_str());  // an asset folder left empty goes, as before
            } else if (kept_file(child_rel)) {
                if (result = link_over(child_abs, to_ + "/" + child_rel); !result) break;
                ++carried;
            }
        }
        ::closedir(d);
        return result;
    }

    size_t carried = 0;

private:
    bool kept(std::string_view in_assets) const {
        return in_skin_icon_folder(in_assets, skin_) || roots::path_has_prefix(in_assets, "fenk-icons");
    }
    bool wanted_folder(std::string_view rel) const {
        auto a = below_assets(rel);
        // The last test lets the walk pass through the parents of the skin folder: with skin
        // "dark", "icons" is entered because it leads to "icons/dark", while "icons/other" is
        // skipped.
        return !a || a->empty() || kept(*a) || roots::path_has_prefix(skin_dir_, *a);
    }
    bool kept_file(std::string_view rel) const {
        auto a = below_assets(rel);
        return !a || kept(*a);
    }
    static std::expected<void, std::string> fail(const std::string& abs, int err) {
        return std::unexpected("loadProject: keeping " + common::lossy_utf8(abs) + ": " + sys_text(err));
    }
    // A hard link where the file system allows one, else a copy (a link stays a link).
    static std::expected<void, std::string> link_over(const std::string& from, const std::string& to) {
        // With a hard link both trees name the same file, so deleting the old tree later takes
        // away one name and leaves the content.
        if (::link(from.c_str(), to.c_str()) == 0) return {};
        // Saved because the lstat() below may overwrite errno; it is reported for a kind that can
        // be neither linked nor copied, such as a fifo.
        int err = errno;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) return fail(from, errno);
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(from, ec);
            if (!ec) std::filesystem::create_symlink(target, to, ec);
            return ec ? fail(from, ec.value()) : std::expected<void, std::string>();
        }
        if (!S_ISREG(st.st_mode)) return fail(from, err);
        if (auto c = common::copy_file(from, to, common::CopyMode::exclusive); !c) return fail(from, c.error().value());
        return {};
    }

    std::string from_, to_;
    std::string_view skin_;
    std::string skin_dir_;
};

}  // namespace

// Files go first, then folders, deepest first; `folder` itself stays. The result counts unlinked
// files and links, not folders. An empty `keep` removes everything.
size_t remove_below(const std::string& folder, const std::function<bool(std::string_view rel)>& keep) {
    Plan plan;
    plan_removal(folder, "", keep, plan);
    size_t removed = remove_files(plan.files);
    for (const auto& f : plan.folders) ::rmdir(f.c_str());  // fails quietly while it holds something kept
    return removed;
}

std::expected<ProjectStaging, std::string> ProjectStaging::create(const std::string& project) {
    std::string real = project;
    struct stat st {};
    if (::lstat(project.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The folder a link leads to is what gets replaced; the link stays.
        if (char* r = ::realpath(project.c_str(), nullptr)) {
            real = r;
            ::free(r);
        }
    }
    // The staging folder is made next to the real project folder because rename() works only
    // within one file system.
    std::string parent = common::parent_folder(real);
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A new folder gets 0777 less the umask, as the project folder itself would.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string tmpl;
    for (int attempt = 0;; ++attempt) {
        tmpl = roots::join_path(parent.empty() ? "." : parent, std::string(kStagingPrefix));
        for (int i = 0; i < 8; ++i) tmpl.push_back(kChars[rng() % (sizeof kChars - 1)]);
        // mkdir() both tests and claims the name, so two loads cannot end up with the same folder;
        // a taken name leads to another random one, for at most 101 tries.
        if (::mkdir(tmpl.c_str(), 0777) == 0) break;
        if (errno != EEXIST || attempt == 100) return std::unexpected(sys_text(errno));
    }
    return ProjectStaging(std::move(real), std::move(tmpl));
}

ProjectStaging::ProjectStaging(ProjectStaging&& o) noexcept
    : project_(std::move(o.project_)), path_(std::move(o.path_)), carried_(o.carried_) {
    // An empty path_ means there is nothing left to clean up; without this the moved-from object's
    // destructor would delete the folder the new owner uses.
    o.path_.clear();
}

ProjectStaging::~ProjectStaging() {
    if (!path_.empty()) remove_tree(path_);
}

// Must run before swap_in, while project_ still names the old project. The count is stored for the
// result of swap_in.
std::expected<void, std::string> ProjectStaging::carry_over(std::string_view skin) {
    CarryOver c(project_, path_, skin);
    auto r = c.run("");
    carried_ = c.carried;
    return r;
}

std::expected<size_t, std::string> ProjectStaging::swap_in() {
    auto failed = [](int err) { return std::unexpected("loadProject: putting the new project in place: " + sys_text(err)); };
    // The exchange is a single step, so the project path names a complete folder at each moment;
    // afterwards path_ names the old project.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, project_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) {
            // With no project folder there yet, a plain rename is enough and no old files need
            // removing.
            if (::rename(path_.c_str(), project_.c_str()) != 0) return failed(errno);
            path_.clear();
            return size_t{0};
        }
        // These two codes mean that the exchange is not supported here; any other error ends the
        // swap, with path_ still set so that the destructor clears the staging folder.
        if (errno != EINVAL && errno != ENOSYS) return failed(errno);
        // No exchange on this file system: the old folder steps aside first, and comes back on failure.
        std::string aside = path_ + ".old";
        if (::rename(project_.c_str(), aside.c_str()) != 0) return failed(errno);
        if (::rename(path_.c_str(), project_.c_str()) != 0) {
            // The first error is kept, since the rename that puts the old folder back may change
            // errno.
            int err = errno;
            (void)::rename(aside.c_str(), project_.c_str());
            return failed(err);
        }
        ::rename(aside.c_str(), path_.c_str());
    }
    size_t removed = remove_below(path_, nullptr);
    ::rmdir(path_.c_str());
    path_.clear();
    // Carried files were also unlinked from the old tree but live on in the new one, so they are
    // not reported as removed: 120 unlinked with 20 carried gives 100. The comparison keeps the
    // unsigned difference from wrapping.
    return removed > carried_ ? removed - carried_ : 0;
}

// Goes by name alone and cannot tell a staging folder in use from an abandoned one, so it must not
// run while a ProjectStaging exists beside the same project.
void remove_abandoned_stagings(const std::string& project) {
    std::string parent = common::parent_folder(project);
    DIR* d = ::opendir(parent.empty() ? "." : parent.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.starts_with(kStagingPrefix) && name.size() >= kStagingPrefix.size() + 6)
            stale.push_back(roots::join_path(parent.empty() ? "." : parent, name));
    }
    ::closedir(d);
    // Removal starts only after the listing is closed, so the parent folder does not change while
    // it is being read.
    for (const auto& s : stale) {
        struct stat st {};
        if (::lstat(s.c_str(), &st) != 0) continue;
        // lstat() does not follow links, so a link or plain file with a matching name is left
        // alone.
        if (S_ISDIR(st.st_mode))
            remove_tree(s);
    }
}

}  // namespace bridge
