// How wallet values are laid out in Secret Service items: the service slug, the item attributes and label,
// and long values split over part items under a small header item.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

inline constexpr std::string_view kDefaultServiceName = "Quorvel Manager";
inline constexpr size_t kWalletPartUnits = 1200;   // UTF-16 units per item
inline constexpr size_t kWalletMaxParts = 256;
inline constexpr std::string_view kWalletHeaderPrefix = "\x01parts:";

// Lower-case alphanumerics of the service name with single "-" between runs; "quorvel-manager" if empty.
std::string wallet_service_slug(std::string_view service_name);

using WalletAttributes = std::vector<std::pair<std::string, std::string>>;
// The eight attributes every item is written with, in the order built.
WalletAttributes wallet_item_attributes(std::string_view service_name, std::string_view entry);
// The three that find an entry's item: service, username, target.
WalletAttributes wallet_search_attributes(std::string_view service_name, std::string_view entry);
std::string wallet_item_label(std::string_view service_name, std::string_view entry);
// "{entry}#{index}".
std::string wallet_part_name(std::string_view entry, size_t index);
// Why a name given by the page cannot name an entry, or nothing when it can. Refused: a name holding
// U+0000 (the service compares attributes as C strings, so it would alias the name cut there) and a name
// ending in "#" and ASCII digits only (it would alias a part of a long value).
std::optional<std::string> wallet_name_error(std::string_view entry);

// Length of UTF-8 text in UTF-16 code units.
size_t utf16_units(std::string_view text);
// Cuts UTF-8 text into parts of at most kWalletPartUnits units, never inside a character.
std::vector<std::string_view> split_wallet_value(std::string_view value);

bool is_wallet_header(std::string_view value);
// The part count of a header: an unsigned decimal after the prefix ("+" allowed); 0 when it is not one.
uint64_t wallet_header_count(std::string_view header);
std::string wallet_header(size_t parts);

}  // namespace desktop
