/*
 * Lists the files of a project folder and reads single files whole. collect_files starts a
 * recursive walk with an empty set of folder identities; the whole descent shares that set, while
 * the absolute and the relative path of each entry grow side by side. read_whole_file loads one
 * file into a buffer its caller can use again for the next. The listing keeps no file open, so a
 * listed file may be gone or changed by the time it is read.
 */
#include "bridge/project/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "roots/roots.hpp"
#include "roots/skin.hpp"

namespace bridge {
namespace {

using DirId = std::pair<dev_t, ino_t>;

void walk(const std::string& abs, const std::string& rel, std::set<DirId>& seen, std::vector<std::string>& out) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) return;
    struct stat self {};
    // Device and inode are taken from the opened folder, so a second path to it is noticed
    // whatever its name; its files appear only under the path that got there first.
    if (::fstat(::dirfd(d), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) {
        ::closedir(d);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child_abs = abs + "/" + e->d_name;
        std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + e->d_name;
        unsigned char type = e->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st {};
            if (::stat(child_abs.c_str(), &st) != 0) continue;  // broken link or gone
            // A link to a folder is walked and a link to a file is listed under the link's own
            // path; a fifo, socket or device stays DT_UNKNOWN and is left out.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR)
            walk(child_abs, child_rel, seen, out);
        else if (type == DT_REG)
            out.push_back(std::move(child_rel));
    }
    ::closedir(d);
}

}  // namespace

void collect_files(const std::string& folder, std::vector<std::string>& out) {
    std::set<DirId> seen;
    walk(folder, "", seen, out);
}

std::string archive_skin() { return std::string(roots::active_skin()); }

// With skin "dark", "icons/dark/a.svg" matches and "icons/darker/a.svg" does not.
bool in_skin_icon_folder(std::string_view rel, std::string_view skin) {
    std::string prefix = "icons/";
    prefix.append(skin);
    return roots::path_has_prefix(rel, prefix);
}


std::error_code read_whole_file(const std::string& path, std::string& buf) {
    buf.clear();
    // Non-blocking open and a type check: a fifo in the project folder must not hang a save.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) != 0) ec = {errno, std::generic_category()};
    else if (S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(st.st_mode)) ec = std::make_error_code(std::errc::invalid_argument);
    if (ec) {
        ::close(fd);
        return ec;
    }
    // Read straight into the buffer; a file that grows meanwhile is read to its end all the same.
    size_t want = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    size_t have = 0;
    buf.resize(want);
    char extra[16384];
    while (true) {
        // Once the expected size is in, reads go to `extra`, if only to see the end of the file.
        // When 10 bytes have grown to 15, the second read brings 5 through `extra`, and have =
        // want = 15 sends the next one there too.
        bool into_buf = have < want;
        char* dst = into_buf ? buf.data() + have : extra;
        size_t room = into_buf ? want - have : sizeof extra;
        ssize_t n = ::read(fd, dst, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close(), which may overwrite errno.
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            buf.clear();
            return ec;
        }
        if (n == 0) break;
        if (into_buf) {
            have += static_cast<size_t>(n);
        } else {
            buf.resize(have);
            buf.append(extra, static_cast<size_t>(n));
            have = want = buf.size();
        }
    }
    ::close(fd);
    // A file that shrank ends early; this cuts off the unread zero bytes left by the first resize.
    buf.resize(have);
    return {};
}


}  // namespace bridge
