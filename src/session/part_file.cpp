#include "session/part_file.hpp"

#include <fmt/format.h>

#include "common/file_io.hpp"

namespace session {

Result<PartFile> PartFile::create(const LocalPath& dest, std::string_view suffix) {
    auto f = common::TempSibling::create(dest.bytes, suffix);
    if (!f) return std::unexpected(fmt::format("create {}.*{}: {}", dest.text, suffix, common::error_text(f.error())));
    return PartFile(std::move(*f));
}

Result<void> PartFile::write(std::string_view bytes) {
    auto r = file_.write(bytes);
    if (!r) return std::unexpected(common::error_text(r.error()));
    md5_.update(bytes);
    written_ += bytes.size();
    return {};
}

Result<void> PartFile::commit() {
    auto r = file_.commit();
    if (!r) return std::unexpected(fmt::format("rename into place: {}", common::error_text(r.error())));
    return {};
}

std::optional<std::string> file_md5(const std::string& path) {
    auto bytes = common::read_file(path);
    if (!bytes) return std::nullopt;
    return md5_hex(*bytes);
}

}  // namespace session
