/*
 * Copies a picked image into the project's backgrounds folder and builds the reply that tells the
 * page its location and size. The size is read from the source first, then the name is derived,
 * the folder created and the file copied. A size that cannot be read does not stop the staging,
 * but a missing name, a failed folder or a failed copy does.
 */
#include "desktop/image_staging.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode_text.hpp"
#include "bridge/calls/desktop_reads.hpp"
#include "common/file_copy.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "desktop/dialog_filters.hpp"

namespace desktop {
namespace {

uint64_t size_member(const nlohmann::json& info, const char* key) {
    auto it = info.find(key);
    // The parser stores whole numbers without a minus sign as unsigned; a missing, negative or
    // fractional member therefore counts as 0.
    if (it == info.end() || !it->is_number_unsigned()) return 0;
    return it->get<uint64_t>();
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // Device and inode together identify a file, and stat follows links, so a link to the other
    // path counts as the same file. If either path cannot be read, as when the destination does
    // not exist yet, the answer is false and the copy goes ahead.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

host::ChooserRequest image_chooser_request() {
    host::ChooserRequest r;
    r.kind = host::ChooserKind::open_file;
    r.title = "Select image";
    r.filters.push_back({"Images", case_insensitive_patterns({"png", "jpg", "jpeg", "gif", "svg", "bmp", "tiff"})});
    return r;
}

std::optional<std::string> staged_image_name(const std::string& path) {
    auto name = plain_file_name(path);
    if (!name) return std::nullopt;
    std::string text = common::lossy_utf8(*name);
    // The reply separates its fields with commas, so a comma in the name would shift the width and
    // height.
    std::replace(text.begin(), text.end(), ',', '_');
    return text;
}

std::expected<std::string, std::string> stage_background_image(const std::string& path,
                                                               const std::string& project_folder) {
    uint64_t width = 0, height = 0;
    // With exceptions turned off, bad JSON gives a discarded value that is no object, and both
    // sizes stay 0.
    auto info = nlohmann::json::parse(bridge::image_file_info(path), nullptr, false);
    if (info.is_object()) {
        width = size_member(info, "width");
        height = size_member(info, "height");
    }
    auto name = staged_image_name(path);
    if (!name)
        return std::unexpected(
            fmt::format("selectImage: no file name in {}", common::debug_quote(common::lossy_utf8(path))));

    const std::string folder = project_folder + "/assets/img/backgrounds";
    std::error_code ec;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("selectImage mkdir: {}", common::error_text(ec)));

    const std::string dest = folder + "/" + *name;
    // The staged file chosen again: copying it onto itself would gain nothing, and a link in the
    // backgrounds folder must not be written through onto its own target. Any other link or fifo of that
    // name is replaced by the copy, never written through.
    if (!same_file(path, dest)) {
        auto copied = common::copy_file(path, dest, common::CopyMode::replace_entry);
        if (!copied)
            return std::unexpected(fmt::format("selectImage: staging {} -> {}: {}", common::lossy_utf8(path),
                                               common::lossy_utf8(dest), common::error_text(copied.error())));
    }
    // An 800 by 600 image picked as "a,b.png" is answered as
    // "../project/assets/img/backgrounds/a_b.png,800,600".
    return fmt::format("../project/assets/img/backgrounds/{},{},{}", *name, width, height);
}

}  // namespace desktop
