// Image size probes, data URLs and the decoding writes (hexadecimal, base64, RGBA pixels to PNG).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/calls/call_types.hpp"

namespace bridge {

struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Width and height from a PNG, GIF or JPEG header; nothing for anything else. Never reads past the bytes.
std::optional<ImageSize> probe_image_size(std::string_view bytes);
// {"height":h,"path":"...","width":w}
std::string image_info_text(std::string_view path, std::optional<ImageSize> size);
// The MIME type that fileDataUrl gives for a path's extension.
std::string_view mime_for_path(std::string_view path);
// Creates the parent folders (failures ignored) and replaces the file's content: true, or "write {}: {}".
std::expected<void, std::string> write_bytes_file(const std::string& path, std::string_view bytes);
// RGBA pixels (width * height * 4 bytes) as a PNG file's bytes; the error names the failed step (1 header,
// 2 data, 3 finish) and the encoder's text.
std::expected<std::string, std::pair<int, std::string>> encode_rgba_png(std::string_view rgba, uint32_t width,
                                                                         uint32_t height);

OpResult op_imageFileInfo(const CallContext& ctx, const nlohmann::json& args);
OpResult op_fileDataUrl(const CallContext& ctx, const nlohmann::json& args);
OpResult op_writeFileAbsoluteFromHEXString(const CallContext& ctx, const nlohmann::json& args);
OpResult op_writeFileAbsoluteFromBase64(const CallContext& ctx, const nlohmann::json& args);
OpResult op_writeFileAbsoluteFromImageData(const CallContext& ctx, const nlohmann::json& args);

}  // namespace bridge
