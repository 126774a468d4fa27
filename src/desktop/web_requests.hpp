// Plain web requests for the web application, the online check and file downloads into the application
// folder. The blocking parts run on the blocking pool; the commands below are the dispatcher's handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "roots/roots.hpp"

namespace desktop {

inline constexpr std::size_t kMaxTextBody = 64u << 20;

// web_get / web_post: the body text, or the rejection text.
std::expected<std::string, std::string> web_get_blocking(const std::string& url);
std::expected<std::string, std::string> web_post_blocking(const std::string& url, const std::string& content_type,
                                                          const std::string& body);
bool online_blocking(const std::string& root_url);

// The body as text: the charset of the Content-Type, else UTF-8 (invalid bytes become U+FFFD).
std::string decode_body(std::string_view bytes, std::string_view content_type);
// "{label} {url}: HTTP {status} {reason}: {first 512 characters}"
std::string http_status_text(std::string_view label, std::string_view url, long status, std::string_view body);

// The destination of a download under the application folder, or nothing when dest is refused.
std::optional<std::string> resolve_download_dest(const roots::Roots& roots, std::string_view dest);
// One progress message as JSON text, keys in alphabetical order.
std::string download_progress_json(std::string_view status, uint64_t length, uint64_t copied);

using ProgressSink = std::function<void(std::string json_text)>;
// The whole download; sends every progress message through `send`; the failure text when it failed (it is
// logged and reported as "download failed" already).
std::optional<std::string> download_file_blocking(const roots::Roots& roots, const std::string& url,
                                                  const std::string& dest, const ProgressSink& send);

void cmd_web_get(const std::shared_ptr<host::CommandCall>& call);
void cmd_web_post(const std::shared_ptr<host::CommandCall>& call);
void cmd_is_quorvel_online(const std::shared_ptr<host::CommandCall>& call);
void cmd_download_file(const std::shared_ptr<host::CommandCall>& call);

}  // namespace desktop
