// Roots::resolve: the data root, the other folders and the instance slot, worked out once at start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "roots/app_identity.hpp"
#include "roots/instance_slot.hpp"
#include "roots/roots.hpp"
#include "roots/xdg_dirs.hpp"

#ifndef QM_APP_SOURCE_DIR
#define QM_APP_SOURCE_DIR ""
#endif

namespace roots {
namespace {

// A path with a NUL has to be refused before stat, since c_str would end at the NUL and test a
// different file. Symbolic links are followed, so a link to a regular file counts.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return !common::names_no_file(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "data" next to `dir`, when its html folder holds the start page.
std::optional<std::string> data_beside(const std::string& dir) {
    std::string data = join_path(dir, "data");
    if (is_regular_file(join_path(data, "html/index.html"))) return data;
    return std::nullopt;
}

std::optional<std::string> executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no terminator and cuts a long path without an error. A completely filled
    // buffer may therefore hold a cut path and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

// Trailing and repeated slashes do not count as components: "/a/b/" gives "/a", "a//b" gives "a",
// "/a" gives "/" and "a" gives an empty string.
std::optional<std::string> lexical_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

// Only the folders beside the program and beside the build's source folder must hold the start
// page. A root from the environment or the per-user folder is taken without looking at the disk;
// data_root_problem does that check.
std::string choose_data_root(const DataRootInputs& in) {
    if (in.env_data_root) return normalize_lexically(*in.env_data_root);
    if (in.executable) {
        // For "/opt/q/prog" the candidate is "/opt/q/data".
        if (auto dir = lexical_parent(*in.executable))
            if (auto d = data_beside(*dir)) return *d;
    }
    if (!in.build_source_dir.empty()) {
        if (auto dir = lexical_parent(in.build_source_dir))
            if (auto d = data_beside(*dir)) return *d;
    }
    if (in.data_home) return join_path(join_path(*in.data_home, kAppIdentifier), "data");
    return "data";
}

std::optional<std::string> data_root_problem(const std::string& data_root) {
    auto os_text = [](int e) { return common::error_text(std::error_code(e, std::generic_category())); };
    if (common::names_no_file(data_root)) return "the path names no file";
    // normalize_lexically turns "." into an empty string, so an empty root means the current
    // folder here; the system calls would reject an empty path.
    const std::string dir = data_root.empty() ? "." : data_root;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    } else {
        // stat can fail for other reasons than a missing folder; trying to create it then yields
        // the error to report.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return "it cannot be created: " + common::error_text(ec);
    }
    // Creating entries in a folder takes search permission as well as write permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "it cannot be written: " + os_text(errno);
    return std::nullopt;
}

// Fills the record in order of dependence: the folders below the data root need `data`, and
// `instance` needs the slot number. Claiming a slot creates a folder and a lock file, so
// `claim_slot` must be false for a root that cannot be used.
Roots Roots::with_data_root(std::string data_root, bool claim_slot) {
    Roots r;
    r.data = std::move(data_root);
    r.app = lexical_parent(r.data).value_or(r.data);
    r.html = join_path(r.data, "html");
    r.html_on_disk = is_regular_file(join_path(r.html, "index.html"));
    auto config = xdg::config_home();
    r.storage = config ? join_path(*config, kAppIdentifier) : join_path(r.data, "config");
    const char* tmp = std::getenv("TMPDIR");
    r.temp = tmp ? tmp : "/tmp";
    r.downloads = xdg::user_dir("DOWNLOAD");
    // Documents stands in for a missing download folder; with neither, the field stays empty.
    if (!r.downloads) r.downloads = xdg::user_dir("DOCUMENTS");
    r.instance_index = claim_slot ? claim_instance_slot(r.data) : 0;
    // Slot 0 works in the data root itself, which redirect_to_instance recognises by the two paths
    // being equal. Slot 2 under "/d" gets "/d/instances/2".
    r.instance = r.instance_index == 0 ? r.data : join_path(r.data, "instances/" + std::to_string(r.instance_index));
    return r;
}

std::string Roots::chosen_data_root() {
    DataRootInputs in;
    // An empty value counts as unset, as for the other folder variables: it would make the current folder
    // (from a desktop menu, usually the home folder) the data root without a word.
    if (const char* v = std::getenv("VYR_DATA_ROOT"); v && *v && common::is_valid_utf8(v)) in.env_data_root = v;
    in.executable = executable_path();
    in.build_source_dir = QM_APP_SOURCE_DIR;
    in.data_home = xdg::data_home();
    return choose_data_root(in);
}

Roots Roots::resolve() { return with_data_root(chosen_data_root()); }

}  // namespace roots
