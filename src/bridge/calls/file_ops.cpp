/*
 * Carries out the page's file calls: reading, listing, copying, writing, deleting and making
 * folders. Calls with "Absolute" in their name use the path as given, while the others first pass
 * it through resolve_bridge_path. Reads and absolute copies look among the web application's own
 * files first and then on disk. Listings go the other way round, taking the disk folder if it
 * opens. Expected failures come back as error texts or as false, depending on the call.
 */
#include "bridge/calls/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "bridge/calls/bridge_text.hpp"
#include "bridge/calls/desktop_reads.hpp"
#include "common/file_copy.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

constexpr std::string_view kTarget = common::log_target::kFsOps;

std::string os_text(const std::error_code& ec) { return common::error_text(ec); }
std::string os_text(int err) { return common::error_text({err, std::generic_category()}); }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Folder listing: records of the wanted kind, sorted by name.
OpResult list_folder(const CallContext& ctx, const nlohmann::json& args, std::string_view op, bool want_dirs) {
    auto text = string_arg(op, args, 0);
    if (!text) return std::unexpected(text.error());
    auto dir = resolve_bridge_path(*ctx.roots, *text);
    if (!dir) return std::unexpected(dir.error());

    std::vector<FileEntry> entries;
    DIR* d = common::names_no_file(*dir) ? nullptr : ::opendir(dir->c_str());
    if (!d) {
        // The folder is not on disk, so the web application's own files are asked, unless they are
        // on disk themselves and the failed open has already answered.
        auto key = bundle_key(*ctx.roots, *dir);
        if (ctx.roots->html_on_disk || !key) return std::string("[]");
        while (key->ends_with('/')) key->pop_back();
        for (auto& e : AssetSource(ctx.assets).list(*key))
            if (e.is_dir == want_dirs) entries.push_back(std::move(e));
    } else {
        // Entries are looked up relative to the open folder, so no full path has to be built for
        // each one.
        int dfd = ::dirfd(d);
        while (dirent* ent = ::readdir(d)) {
            std::string_view name = ent->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            bool have_stat = false;
            bool is_dir = false;
            // Some file systems do not report the type in the listing, so it has to be looked up.
            if (ent->d_type == DT_UNKNOWN) {
                have_stat = ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                is_dir = have_stat && S_ISDIR(st.st_mode);
            } else {
                is_dir = ent->d_type == DT_DIR;  // a link is never a folder here
            }
            // Filtering comes before the size lookup, which saves a system call for each unwanted
            // entry of known type.
            if (is_dir != want_dirs) continue;
            if (!have_stat) have_stat = ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            // An entry that vanished since it was listed still appears, with size 0.
            entries.push_back(FileEntry{common::lossy_utf8(name), have_stat ? static_cast<uint64_t>(st.st_size) : 0,
                                        is_dir});
        }
        ::closedir(d);
    }
    // readdir gives no useful order. Two different names can become equal once invalid bytes are
    // replaced, and a stable sort keeps those in the order they were read.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    return listing_text(entries);
}

std::expected<void, std::string> make_folder(const std::string& path) {
    if (common::names_no_file(path)) return std::unexpected(os_text(EINVAL));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);  // 0777 less the umask
    if (ec) return std::unexpected(os_text(ec));
    // Checks that a folder is really there at the end. One that existed before counts as success.
    if (!std::filesystem::is_directory(path, ec)) return std::unexpected(os_text(EEXIST));
    return {};
}

}  // namespace

// Only text that does not start with "/" can fail here; the empty text also goes to the lookup in
// the web application's folder.
std::expected<std::string, std::string> resolve_bridge_path(const roots::Roots& roots, std::string_view text) {
    if (!text.empty() && text.front() == '/') return roots::redirect_to_instance(roots, text);
    return roots::resolve_html_path(roots, text);
}

std::optional<std::string> read_bundle_or_disk(const roots::Roots& roots, const AssetSource& assets,
                                               const std::string& path) {
    auto key = roots::bundle_key(roots, path);
    // No key means that the path lies outside the web application's files. Callers get the same
    // empty result when such a file cannot be read, and go on to the plain disk path.
    if (!key) return std::nullopt;
    if (roots.html_on_disk) {
        auto bytes = common::read_file(path);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    }
    return assets.get(*key);
}

std::expected<std::string, std::string> read_text_file(const roots::Roots& roots, const AssetSource& assets,
                                                       const std::string& path, std::string_view op) {
    if (auto bytes = read_bundle_or_disk(roots, assets, path)) {
        // Bundled text with invalid bytes is repaired, while a file from disk with such bytes is
        // refused further down.
        if (is_utf8(*bytes)) return std::move(*bytes);
        return common::lossy_utf8(*bytes);
    }
    auto bytes = common::read_file(path);
    if (!bytes) {
        // A missing file reads as empty text and is only noted at debug level, so callers cannot
        // tell it from an empty file.
        if (is_not_found(bytes.error())) {
            common::log::debug(kTarget, "{} {}: not found, returning empty (Qt-compatible)", op, show_path(path));
            return std::string();
        }
        return std::unexpected(fmt::format("{} {}: {}", op, show_path(path), os_text(bytes.error())));
    }
    if (!is_utf8(*bytes))
        return std::unexpected(fmt::format("{} {}: stream did not contain valid UTF-8", op, show_path(path)));
    return std::move(*bytes);
}

// The result is the destination path, false when the write fails, or the text "Source not found".
// A string alone is therefore no proof of success. Missing parent folders are made before the
// source is looked at, so they stay even if it does not exist.
nlohmann::json file_copy_absolute(const CallContext& ctx, const std::string& source, const std::string& dest) {
    (void)common::create_parent_dirs(dest);
    if (auto bytes = read_bundle_or_disk(*ctx.roots, AssetSource(ctx.assets), source)) {
        // Bundled content has no disk file to copy from, so its bytes are written out directly; an
        // existing destination is replaced, as in the disk copy below.
        if (common::write_file_replace(dest, *bytes)) return show_path(dest);
        return false;
    }
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted; a folder or a device counts as
    // not found.
    if (common::names_no_file(source) || ::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "Source not found";
    if (common::copy_file(source, dest, common::CopyMode::replace)) return show_path(dest);
    return false;
}

// Removes the name itself: for a link, the link goes and its target stays. unlink does not remove
// folders, and a missing file is an error.
std::expected<void, std::string> remove_file(const std::string& path) {
    if (common::names_no_file(path)) return std::unexpected(os_text(EINVAL));
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_text(errno));
    return {};
}

std::expected<std::string, std::string> readAnyFile(std::string_view path_text) {
    std::string path(path_text);
    auto bytes = common::read_file(path);
    if (!bytes) {
        if (is_not_found(bytes.error())) return std::string();
        return std::unexpected(fmt::format("readAnyFile {}: {}", show_path(path), os_text(bytes.error())));
    }
    std::string& b = *bytes;
    if (common::is_valid_utf8(b)) {
        // The byte-order mark is itself valid UTF-8, so it has to be taken off by hand.
        if (b.starts_with("\xEF\xBB\xBF")) b.erase(0, 3);
        return std::move(b);
    }
    std::string out;  // ISO 8859-1: every byte is the character of the same number
    // Each byte becomes at most two, so twice the size avoids growing the buffer.
    out.reserve(b.size() * 2);
    for (unsigned char c : b) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Byte 0xE9 becomes 0xC3 0xA9, the UTF-8 form of character 233.
            out.push_back(static_cast<char>(0xc0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

OpResult op_readFile(const CallContext& ctx, const nlohmann::json& args) {
    auto text = string_arg("readFile", args, 0);
    if (!text) return std::unexpected(text.error());
    auto path = resolve_bridge_path(*ctx.roots, *text);
    if (!path) return std::unexpected(path.error());
    auto r = read_text_file(*ctx.roots, AssetSource(ctx.assets), *path, "readFile");
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

// Differs from readFile only in that the path is not resolved first; a missing file gives "" here
// too.
OpResult op_readAbsoluteFile(const CallContext& ctx, const nlohmann::json& args) {
    auto path = string_arg("readAbsoluteFile", args, 0);
    if (!path) return std::unexpected(path.error());
    auto r = read_text_file(*ctx.roots, AssetSource(ctx.assets), *path, "readAbsoluteFile");
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

OpResult op_fileList(const CallContext& ctx, const nlohmann::json& args) {
    return list_folder(ctx, args, "fileList", false);
}

OpResult op_folderList(const CallContext& ctx, const nlohmann::json& args) {
    return list_folder(ctx, args, "folderList", true);
}

// Copies from disk only and does not look among the bundled files, unlike fileCopyAbsolute. Bad
// arguments are errors, but a failed copy is just false.
OpResult op_fileCopy(const CallContext& ctx, const nlohmann::json& args) {
    auto src_text = string_arg("fileCopy", args, 0);
    if (!src_text) return std::unexpected(src_text.error());
    auto dst_text = string_arg("fileCopy", args, 1);
    if (!dst_text) return std::unexpected(dst_text.error());
    auto src = resolve_bridge_path(*ctx.roots, *src_text);
    if (!src) return std::unexpected(src.error());
    auto dst = resolve_bridge_path(*ctx.roots, *dst_text);
    if (!dst) return std::unexpected(dst.error());
    struct stat st {};
    // An existing destination, even a folder, answers false before parent folders are made.
    if (common::names_no_file(*dst) || ::stat(dst->c_str(), &st) == 0) return false;
    (void)common::create_parent_dirs(*dst);
    // Created exclusively: a destination that appears meanwhile is never overwritten.
    return common::copy_file(*src, *dst, common::CopyMode::exclusive).has_value();
}

OpResult op_fileCopyAbsolute(const CallContext& ctx, const nlohmann::json& args) {
    auto src = string_arg("fileCopyAbsolute", args, 0);
    if (!src) return std::unexpected(src.error());
    auto dst = string_arg("fileCopyAbsolute", args, 1);
    if (!dst) return std::unexpected(dst.error());
    return file_copy_absolute(ctx, *src, *dst);
}

OpResult op_writeFileAbsolute(const CallContext&, const nlohmann::json& args) {
    auto path = string_arg("writeFileAbsolute", args, 0);
    if (!path) return std::unexpected(path.error());
    auto text = string_arg_view("writeFileAbsolute", args, 1);
    if (!text) return std::unexpected(text.error());
    (void)common::create_parent_dirs(*path);
    // A failed parent folder is not reported on its own; it shows here as the error of the write.
    if (auto r = common::write_file_replace(*path, *text); !r)
        return std::unexpected(fmt::format("writeFileAbsolute {}: {}", show_path(*path), os_text(r.error())));
    return true;
}

OpResult op_deleteFile(const CallContext& ctx, const nlohmann::json& args) {
    auto text = string_arg("deleteFile", args, 0);
    if (!text) return std::unexpected(text.error());
    auto path = resolve_bridge_path(*ctx.roots, *text);
    if (!path) return std::unexpected(path.error());
    // Deleting a file that is not there is reported as an error, whereas reading one is not.
    if (auto r = remove_file(*path); !r)
        return std::unexpected(fmt::format("deleteFile {}: {}", show_path(*path), r.error()));
    return true;
}

OpResult op_deleteAbsoluteFile(const CallContext&, const nlohmann::json& args) {
    auto path = string_arg("deleteAbsoluteFile", args, 0);
    if (!path) return std::unexpected(path.error());
    if (auto r = remove_file(*path); !r)
        return std::unexpected(fmt::format("deleteAbsoluteFile {}: {}", show_path(*path), r.error()));
    return true;
}

// Makes missing parents as well, and answers true when the folder already exists.
OpResult op_createFolder(const CallContext& ctx, const nlohmann::json& args) {
    auto text = string_arg("createFolder", args, 0);
    if (!text) return std::unexpected(text.error());
    auto path = resolve_bridge_path(*ctx.roots, *text);
    if (!path) return std::unexpected(path.error());
    if (auto r = make_folder(*path); !r)
        return std::unexpected(fmt::format("createFolder {}: {}", show_path(*path), r.error()));
    return true;
}

}  // namespace bridge
