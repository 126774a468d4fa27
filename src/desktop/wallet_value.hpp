// Named text values in the wallet: short values in the entry's own item, long ones over part items
// "{name}#{i}" with a header "\x01parts:{n}" under the name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

class WalletConnection;

// The stored value, or nothing when the entry has no item.
std::expected<std::optional<std::string>, std::string> secret_read_value(WalletConnection& wallet,
                                                                         std::string_view service_name,
                                                                         std::string_view entry);
// Stores the value (an empty value deletes the entry), then deletes parts the old value had beyond it.
std::expected<void, std::string> secret_write_value(WalletConnection& wallet, std::string_view service_name,
                                                    std::string_view entry, std::string_view value);

}  // namespace desktop
