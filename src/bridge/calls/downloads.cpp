/*
 * Saves base64 data from the page under the first free numbered name in the downloads folder. A
 * look at the existing files picks the starting number, and exclusive creation then settles who
 * owns the name. Failures give "" to the page; those of the write itself and a lack of free names
 * are also logged.
 */
#include "bridge/calls/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "bridge/calls/bridge_text.hpp"
#include "bridge/calls/call_limits.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "roots/roots.hpp"

namespace bridge {
namespace {

constexpr std::string_view kTarget = common::log_target::kMisc;

// Follows links, so a link to a missing target counts as free; the exclusive open then refuses
// that name and the next one is tried.
bool exists(const std::string& path) {
    struct stat st {};
    return !common::names_no_file(path) && ::stat(path.c_str(), &st) == 0;
}

std::string os_text(int err) { return common::error_text({err, std::generic_category()}); }

// Creates the file exclusively and writes all of it; a partial file of ours is removed again.
int write_new_file(const std::string& path, std::string_view bytes) {
    if (common::names_no_file(path)) return EINVAL;
    // With O_EXCL the open fails with EEXIST if anything has the name. Past this point the file is
    // ours, so the error paths may unlink it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return err;
        }
        // A write may take only part of the data, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only on close, so this counts as a failure too.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return err;
    }
    return 0;
}

}  // namespace

std::string save_to_downloads(const std::optional<std::string>& folder, std::string_view name,
                              std::string_view base64) {
    if (!folder) return "";
    if (!common::names_no_file(*folder)) {
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);  // a failure shows in the write below
    }
    const std::string cleaned = clean_download_name(name);
    auto candidate = [&](unsigned i) { return roots::join_path(*folder, numbered_download_name(cleaned, i)); };

    // Number 0 is the first candidate. If all up to 999 exist, this ends at 1000 and the write
    // loop below does not run.
    unsigned i = 0;
    while (i <= kCallLimits.download_number && exists(candidate(i))) ++i;

    auto bytes = common::base64_decode(trim_unicode(base64));
    // Bad base64 ends the save before a file is created, though the folder may have been made by
    // now.
    if (!bytes) return "";

    // Exclusive creation: a name that gets taken between the check and the write moves on to the next one.
    for (; i <= kCallLimits.download_number; ++i) {
        std::string path = candidate(i);
        int err = write_new_file(path, *bytes);
        if (err == 0) return show_path(path);
        // Only a taken name is worth another number; any other error ends the save.
        if (err != EEXIST) {
            common::log::warn(kTarget, "saveToDownloads {}: {}", show_path(path), os_text(err));
            return "";
        }
    }
    common::log::warn(kTarget, "saveToDownloads {}: {}", show_path(candidate(0)),
                      "no free file name (every numbered name up to 999 is taken)");
    return "";
}

OpResult op_saveToDownloads(const CallContext& ctx, const nlohmann::json& args) {
    auto name = string_arg("saveToDownloads", args, 0);
    if (!name) return std::unexpected(name.error());
    auto data = string_arg_view("saveToDownloads", args, 1);
    if (!data) return std::unexpected(data.error());
    return save_to_downloads(ctx.roots->downloads, *name, *data);
}

}  // namespace bridge
