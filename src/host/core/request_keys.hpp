// Per-process keys that only our own pages hold, and the checks of requests that must carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/core/types.hpp"

namespace host {

// A fresh key: 32 lower-case hexadecimal digits from the kernel's random source.
std::string random_key();

// Compares in time that depends on the lengths only, so timing tells nothing about how much of a key matched.
bool same_key(std::string_view a, std::string_view b);

// The file a local-file request names. The address's path is "/<key>/<percent-encoded path>"; nothing when
// the key is missing or wrong, or the path does not decode (a NUL escape included).
std::optional<std::string> local_file_path(std::string_view uri_path, std::string_view key);

// Whether the page that sent these headers may be one of ours: an Origin header, when present, names our
// origin, and a Referer header, when present, is an address of our origin.
bool from_own_origin(const Headers& headers);

}  // namespace host
